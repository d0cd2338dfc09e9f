#pragma once

// The base of the host: what the window, the core and the PHP components share. It depends on
// nothing but the standard library.

#include <stdexcept>
#include <string>

namespace kestrin {

// A failure of the host's own, carrying the message that the run log or the error report shows.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of the error report for a failure: its message, with "." appended when the message
// is not empty and its last character sorts after ".".
inline std::string ReportText(std::string message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message += '.';
  return message;
}

}  // namespace kestrin
