// The runner's own record: the Runner message built from the extra constructor arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova_grpc/resources.pb.h"

namespace kestrova_protocol {

// A value for one field of the Runner record: text, integer, floating or flag.
using RunnerFieldValue = std::variant<std::string, std::int64_t, double, bool>;

// One extra constructor argument: a field name of the Runner message and its value.
struct RunnerField {
  std::string name;
  RunnerFieldValue value;
};

// Reading a name that neither the runner nor its record has.
class AttributeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

namespace detail {

// Builds the record field by field; a name that is no field of Runner, or a value of the
// wrong kind for its field, throws std::invalid_argument.
kestrova_grpc::Runner build_runner_record(const std::vector<RunnerField>& fields);

// The value of the record's field `name`, or nullopt when Runner has no such field.
std::optional<RunnerFieldValue> runner_record_field(const kestrova_grpc::Runner& record, std::string_view name);

// Default text form of a value: text unchanged, integers in decimal, flags "True"/"False".
std::string field_value_text(const RunnerFieldValue& value);

}  // namespace detail
}  // namespace kestrova_protocol
