// Rendering of log arguments: printf-style placeholders, numbers, errors.
#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "kestrova/utils/logging.hpp"
#include "kestrova/utils/redact.hpp"

namespace kestrova::utils {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, freed here by std::free. When it fails, the mangled
  // name is used as it stands.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && demangled ? demangled.get() : name;
  // An error thrown with std::throw_with_nested is of a library wrapper type: name the
  // error itself.
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  if (text.starts_with(wrapper) && text.ends_with('>')) {
    // For example, "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error".
    text = text.substr(wrapper.size(), text.size() - wrapper.size() - 1);
  }
  return text;
}

std::string current_exception_type_name() {
  // The type of the exception currently being handled, or null when there is none.
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type ? demangle(type->name()) : std::string("unknown");
}

// "<type>: <what>" (or "<type>" for a type not derived from std::exception) and the nested
// cause, if any.
std::string describe(const std::exception_ptr& error, std::exception_ptr& cause) {
  // Cleared first, so an error with no nested cause ends the chain in format_exception.
  cause = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // An error thrown with throw_with_nested derives from both bases; its cause is taken here,
    // before it is named.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) cause = nested->nested_ptr();
    return demangle(typeid(e).name()) + ": " + e.what();
  } catch (const std::nested_exception& nested) {
    // A nested_exception that is not a std::exception has no what(), so only its type is named.
    cause = nested.nested_ptr();
    return current_exception_type_name();
  } catch (...) {
    // Only names the error: the caller still holds it.
    return current_exception_type_name();
  }
}

std::string fixed(double value, int precision) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Room for the widest fixed-format double (about 309 integer digits, a sign and a point) plus
  // the requested fraction digits.
  std::string buf(330 + static_cast<std::size_t>(precision), '\0');
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, precision);
  buf.resize(static_cast<std::size_t>(result.ptr - buf.data()));
  return buf;
}

struct Placeholder {
  char conversion;  // 's', 'd' or 'f'
  int precision;    // for 'f'
};

std::string render(const detail::LogValue& value, Placeholder placeholder) {
  // Strings and None ignore the placeholder; the other types are rendered according to its
  // conversion.
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, detail::None>) {
          return "None";
        } else if constexpr (std::is_same_v<V, bool>) {
          if (placeholder.conversion == 's') return v ? "True" : "False";
          if (placeholder.conversion == 'd') return v ? "1" : "0";
          return fixed(v ? 1.0 : 0.0, placeholder.precision);
        } else if constexpr (std::is_same_v<V, double>) {
          return placeholder.conversion == 'f' ? fixed(v, placeholder.precision) : format_double(v);
        } else {
          // Integers use to_string for %s and %d, and go through a double for %f: 3 with %.2f
          // gives "3.00".
          return placeholder.conversion == 'f' ? fixed(static_cast<double>(v), placeholder.precision) : std::to_string(v);
        }
      },
      value);
}

}  // namespace

// Prints the shortest form that reads back to the same double: plain decimal for exponents from -4
// to 15, scientific otherwise. For example, 100.0 gives "100.0", 1e16 gives "1e+16" and 1e-5 gives
// "1e-05".
std::string format_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific format with no precision gives the shortest digits that round-trip, such as
  // "1.25e+01".
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));  // "-d.ddde-XX"
  std::string out;
  if (text.front() == '-') {
    out = "-";
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars does not accept a leading '+', so it is stripped before the exponent is parsed.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      // For example, 0.00123 arrives as "1.23e-03": digits "123", exponent -3, giving "0." + "00"
      // + "123".
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
      const auto int_digits = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_digits) {
        // All digits fall before the point, so zeros pad it out: "1e+02" gives "1" + "00" + ".0" =
        // "100.0".
        out += digits + std::string(int_digits - digits.size(), '0') + ".0";
      } else {
        // For example, "1.25e+01" has 2 integer digits, giving "12.5".
        out += digits.substr(0, int_digits) + "." + digits.substr(int_digits);
      }
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent is padded to at least two digits, as in "e-05"; three digits such as "e+100"
    // are kept whole.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
  return out;
}

std::string format_exception(std::exception_ptr error) {
  std::string out;
  // Bounded, in case a cause chain loops back on itself.
  for (int depth = 0; error && depth < 64; ++depth) {
    std::exception_ptr cause;
    // For example: "std::runtime_error: outer\nCaused by std::logic_error: inner\n".
    if (depth > 0) out += "Caused by ";
    out += describe(error, cause);
    out += '\n';
    error = cause;
  }
  return out;
}

namespace detail {

// Logged messages always go through redaction, so secret fields never reach a sink.
std::string message_text(const google::protobuf::Message& message) { return redacted_text(message); }

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Only the what() text; the type is included only for errors that are not std::exception.
    return e.what();
  } catch (...) {
    // Only names the error: the caller still holds it.
    return current_exception_type_name();
  }
}

// Plain text is %s rendering: doubles go through format_double and bools print as True or False.
std::string plain_text(const LogValue& value) { return render(value, Placeholder{'s', 6}); }

// Walks the format once and takes values in order. A placeholder with no value left is copied as
// text, and values beyond the placeholders are dropped.
std::string format_printf(std::string_view format, const LogValue* values, std::size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    // A '%' as the last character has nothing after it and is copied as is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      ++i;
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    // %s, %d, %i, %f or %.<N>f; anything else is written as it stands.
    std::size_t j = i + 1;
    // Defaults to %s with precision 6, the %f default used when no precision is given.
    Placeholder placeholder{'s', 6};
    bool has_precision = false;
    if (format[j] == '.') {
      std::size_t k = j + 1;
      int precision = 0;
      // Reads at most two precision digits: "%.12f" gives 12, while "%.123f" leaves '3' as the
      // conversion, which is unknown.
      while (k < format.size() && k - j <= 2 && format[k] >= '0' && format[k] <= '9') {
        precision = precision * 10 + (format[k] - '0');
        ++k;
      }
      // With no digits after the point ("%.f"), j stays on the '.', which is not a known
      // conversion, so the '%' is copied as text.
      if (k > j + 1) {
        has_precision = true;
        placeholder.precision = precision;
        j = k;
      }
    }
    const char conversion = j < format.size() ? format[j] : '\0';
    const bool known = has_precision ? conversion == 'f'
                                     : (conversion == 's' || conversion == 'd' || conversion == 'i' ||
                                        conversion == 'f');
    if (!known || next >= count) {  // not a placeholder, or no argument left for it
      // A known placeholder with no value left is copied whole ("%d"). For an unknown one only the
      // '%' is copied, and scanning resumes at the next character.
      const std::size_t end = known ? j + 1 : i + 1;
      out.append(format.substr(i, end - i));
      i = end;
      continue;
    }
    // %i is handled as %d.
    placeholder.conversion = conversion == 'i' ? 'd' : conversion;
    out += render(values[next++], placeholder);
    i = j + 1;
  }
  return out;
}

}  // namespace detail
}  // namespace kestrova::utils
