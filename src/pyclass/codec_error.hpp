// The one error type of the pure codecs (hex text, M-sequence octets, and the
// telegram, frame and data-storage codecs to come). Plain C++ with no Python
// in it, so a codec can be tested and fuzzed alone; the binding that calls a
// codec turns it into the documented Python exception (pyclass.hpp:
// raiseCodecError), and one that does not still gives ValueError or
// MemoryError, never RuntimeError.
#pragma once
// A guard macro as well: a precompiled header keeps macros, not #pragma once.
#ifndef TARVIX_PYCLASS_CODEC_ERROR_HPP
#define TARVIX_PYCLASS_CODEC_ERROR_HPP

#include <stdexcept>
#include <string>

namespace codec {

class Error : public std::runtime_error {
 public:
  enum class Kind {
    Malformed,  // the input is not what the codec reads (length, value, check)
    TooLong,    // the result would not fit (size limits); MemoryError in Python
  };
  Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

}  // namespace codec

#endif  // TARVIX_PYCLASS_CODEC_ERROR_HPP
