// Objects whose fields can be read and written by name (the trade state, the
// settings models). safe_getattr/safe_setattr work over this interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Utils/value.h"

namespace kestrelvane {

class AttributeAccess {
 public:
  virtual ~AttributeAccess() = default;

  // The class name used in messages ("TradeState").
  virtual std::string attribute_type_name() const = 0;
  virtual bool has_attribute(std::string_view name) const = 0;
  // The field's value, or nothing when there is no such field.
  virtual std::optional<Json> get_attribute(std::string_view name) const = 0;
  // Writes through the field's own setter. Gives false when there is no such
  // field; may throw std::exception when the setter refuses the value.
  virtual bool set_attribute(std::string_view name, const Json& value) = 0;
};

}  // namespace kestrelvane
