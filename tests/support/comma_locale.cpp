#include "support/comma_locale.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

#include "support/fixture_dir.h"

namespace kestrelvane::test {

namespace {

namespace fs = std::filesystem;

// Without a codeset in the name: the definition has no charmap, and glibc
// refuses a name whose codeset differs from the compiled one.
constexpr const char* kName = "de_DE";

// The folder holding the compiled locale, made on first use and removed when
// the process ends.
struct CompiledLocales {
  fs::path dir;
  ~CompiledLocales() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const fs::path& compiled_locales() {
  static const CompiledLocales folder{[] {
    const fs::path dir = fs::temp_directory_path() / ("kestrel-locale-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path source = fs::path(fixtures_dir()) / "locale" / "comma_decimal";
    // -c: the definition holds LC_NUMERIC only, which localedef warns about.
    const fs::path log = dir / "localedef.log";
    const std::string command = "localedef -c -i '" + source.string() + "' '" + (dir / kName).string() + "' >'" +
                                log.string() + "' 2>&1";
    (void)std::system(command.c_str());
    if (!fs::exists(dir / kName / "LC_NUMERIC")) {
      // localedef itself comes with libc; the character maps it reads do not.
      std::string why = fs::exists("/usr/share/i18n/charmaps")
                            ? std::string{}
                            : " (no /usr/share/i18n/charmaps: the 'locales' package is not installed)";
      if (std::FILE* f = std::fopen(log.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
          std::string text = line;
          while (!text.empty() && text.back() == '\n') text.pop_back();
          why += ": " + text;
        }
        std::fclose(f);
      }
      throw std::runtime_error("localedef could not compile " + source.string() + why);
    }
    return dir;
  }()};
  return folder.dir;
}

}  // namespace

CommaDecimalLocale::CommaDecimalLocale() {
  ::setenv("LOCPATH", compiled_locales().c_str(), 1);
  if (std::setlocale(LC_NUMERIC, kName) == nullptr)
    throw std::runtime_error(std::string("LC_NUMERIC did not take ") + kName);
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 2.5);
  if (std::string(probe) != "2,5") throw std::runtime_error(std::string("printf still writes ") + probe);
}

CommaDecimalLocale::~CommaDecimalLocale() {
  std::setlocale(LC_NUMERIC, "C");
  ::unsetenv("LOCPATH");
}

}  // namespace kestrelvane::test
