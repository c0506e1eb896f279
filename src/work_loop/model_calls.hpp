// Calls into the model author's code, which may throw a value of any type.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <string>
#include <utility>

#include "kestrova/utils/logging.hpp"
#include "kestrova_protocol/errors.hpp"

namespace kestrova_protocol::detail {

// The model threw a value whose type derives from no std::exception; that value is its nested
// cause, so that the trace text names it.
class UnknownTypeError : public std::exception {
 public:
  explicit UnknownTypeError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// From a handler: throws UnknownTypeError, naming the type of the exception being handled and
// nesting it.
[[noreturn]] inline void throw_unknown_type_error() {
  std::throw_with_nested(UnknownTypeError("An exception of unknown type was thrown (" +
                                          kestrova::utils::detail::exception_text(std::current_exception()) + ")"));
}

// Runs f(), a call into the model. What the model throws of a type that is no std::exception
// is its failure all the same: it leaves as an UnknownTypeError, and takes the path of every
// other error of the model. The library's own interrupt and exit request, and a forced
// unwinding (thread cancellation), pass unchanged.
template <class F>
decltype(auto) call_model(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const std::exception&) {
    throw;
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const SystemExit&) {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    throw_unknown_type_error();
  }
}

}  // namespace kestrova_protocol::detail
