// The Runner record built from named fields, and the texts of their values.
#include "kestrova_protocol/runner_record.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <limits>

#include "kestrova/utils/logging.hpp"

namespace kestrova_protocol::detail {

namespace {

using google::protobuf::FieldDescriptor;

// Being [[noreturn]] lets the callers below go on without a return after the call. The message
// names the field by its full protobuf name.
[[noreturn]] void wrong_kind(const FieldDescriptor* f, const char* expected) {
  throw std::invalid_argument("Cannot set " + f->full_name() + ": expected " + expected);
}

// The value must hold an int64_t and must fit T. For uint32, 4294967296 is refused, and for any
// unsigned T, -1 is refused.
template <class T>
T checked_integer(const FieldDescriptor* f, const RunnerFieldValue& v) {
  const auto* i = std::get_if<std::int64_t>(&v);
  if (i == nullptr) wrong_kind(f, "an integer");
  if constexpr (std::is_unsigned_v<T>) {
    // The negative check comes first, so the cast to uint64_t compares only non-negative values.
    if (*i < 0 || static_cast<std::uint64_t>(*i) > std::numeric_limits<T>::max())
      throw std::invalid_argument("Value out of range for " + f->full_name() + ": " + std::to_string(*i));
  } else {
    // For T = int64_t this test never fails, since the value already is one.
    if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max())
      throw std::invalid_argument("Value out of range for " + f->full_name() + ": " + std::to_string(*i));
  }
  return static_cast<T>(*i);
}

}  // namespace

// Fields are applied in order, and a name given twice keeps its last value because Set* replaces a
// singular field. The first bad field throws, and the partly built record is dropped.
kestrova_grpc::Runner build_runner_record(const std::vector<RunnerField>& fields) {
  kestrova_grpc::Runner record;
  const auto* descriptor = record.GetDescriptor();
  const auto* reflection = record.GetReflection();
  for (const auto& [name, value] : fields) {
    const FieldDescriptor* f = descriptor->FindFieldByName(name);
    if (f == nullptr) throw std::invalid_argument("Protocol message Runner has no \"" + name + "\" field.");
    if (f->is_repeated()) throw std::invalid_argument("Cannot set repeated field " + f->full_name());
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        const auto* s = std::get_if<std::string>(&value);
        if (s == nullptr) wrong_kind(f, "a text");
        reflection->SetString(&record, f, *s);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT32:
        reflection->SetInt32(&record, f, checked_integer<std::int32_t>(f, value));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        reflection->SetInt64(&record, f, checked_integer<std::int64_t>(f, value));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        reflection->SetUInt32(&record, f, checked_integer<std::uint32_t>(f, value));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        reflection->SetUInt64(&record, f, checked_integer<std::uint64_t>(f, value));
        break;
      case FieldDescriptor::CPPTYPE_BOOL: {
        const auto* b = std::get_if<bool>(&value);
        if (b == nullptr) wrong_kind(f, "a flag");
        reflection->SetBool(&record, f, *b);
        break;
      }
      case FieldDescriptor::CPPTYPE_FLOAT:
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        double d = 0;
        if (const auto* x = std::get_if<double>(&value)) {
          d = *x;
        } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
          d = static_cast<double>(*i);
        } else {
          wrong_kind(f, "a number");
        }
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT)
          reflection->SetFloat(&record, f, static_cast<float>(d));
        else
          reflection->SetDouble(&record, f, d);
        break;
      }
      default:
        // This case refuses enum and message fields, which a plain value cannot set.
        throw std::invalid_argument("Cannot set field " + f->full_name() + " from a plain value");
    }
  }
  return record;
}

// Reflection returns the field's default for an unset field, so a known singular field always
// gives a value. Unknown names, repeated fields, and enum or message fields give nullopt.
std::optional<RunnerFieldValue> runner_record_field(const kestrova_grpc::Runner& record, std::string_view name) {
  const auto* f = record.GetDescriptor()->FindFieldByName(std::string(name));
  if (f == nullptr || f->is_repeated()) return std::nullopt;
  const auto* r = record.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: return RunnerFieldValue{r->GetString(record, f)};
    // Signed and 32-bit unsigned integers widen into int64_t without loss.
    case FieldDescriptor::CPPTYPE_INT32: return RunnerFieldValue{std::int64_t{r->GetInt32(record, f)}};
    case FieldDescriptor::CPPTYPE_INT64: return RunnerFieldValue{std::int64_t{r->GetInt64(record, f)}};
    case FieldDescriptor::CPPTYPE_UINT32: return RunnerFieldValue{std::int64_t{r->GetUInt32(record, f)}};
    case FieldDescriptor::CPPTYPE_UINT64:
      return RunnerFieldValue{static_cast<std::int64_t>(r->GetUInt64(record, f))};
    case FieldDescriptor::CPPTYPE_BOOL: return RunnerFieldValue{r->GetBool(record, f)};
    // A float is widened to double to fit the variant.
    case FieldDescriptor::CPPTYPE_FLOAT: return RunnerFieldValue{double{r->GetFloat(record, f)}};
    case FieldDescriptor::CPPTYPE_DOUBLE: return RunnerFieldValue{r->GetDouble(record, f)};
    default: return std::nullopt;
  }
}

// Texts are returned unquoted and doubles go through format_double. Flags are written capitalised
// as "True" or "False", as to_string shows them.
std::string field_value_text(const RunnerFieldValue& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return kestrova::utils::format_double(d); }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace kestrova_protocol::detail
