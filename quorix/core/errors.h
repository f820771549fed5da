// Error types shared by every module. Each carries one UTF-8 message; what() returns it
// exactly as given.
#pragma once

#include <stdexcept>
#include <string>

namespace quorix {

// Base of every error this system raises.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// An argument of the wrong kind.
class TypeError : public Error {
 public:
  using Error::Error;
};

// A missing key of a map; the message names the key.
class KeyError : public Error {
 public:
  using Error::Error;
};

// An argument of the right kind with an unusable value.
class ValueError : public Error {
 public:
  using Error::Error;
};

// A failed operating-system call; `code()` is the errno value (0 when unknown).
class OSError : public Error {
 public:
  OSError(const std::string& message, int code = 0) : Error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The file or folder does not exist.
class FileNotFoundError : public OSError {
 public:
  using OSError::OSError;
};

// The operating system refused access.
class PermissionError : public OSError {
 public:
  using OSError::OSError;
};

// A JSON document that cannot be parsed (as opposed to a missing file).
class JsonDecodeError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A time limit ran out.
class TimeoutError : public Error {
 public:
  using Error::Error;
};

}  // namespace quorix
