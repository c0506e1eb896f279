// The shared constants are compile-time values; their checks run when the library is built.
#include "kestrova_protocol/utils/constants.hpp"
