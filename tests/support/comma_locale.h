// Numbers written the German way for the length of a scope: LC_NUMERIC with
// "," as the decimal point and "." between thousands, as de_DE has it,
// then back to "C". The locale (named de_DE) is compiled once per process from
// fixtures/locale/comma_decimal with localedef into a temporary folder named
// by LOCPATH, so no installed locale is needed; when it cannot take effect the
// constructor throws, so a test never passes without it.
#pragma once

namespace kestrelvane::test {

class CommaDecimalLocale {
 public:
  CommaDecimalLocale();
  ~CommaDecimalLocale();
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;
};

}  // namespace kestrelvane::test
