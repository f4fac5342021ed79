#include "net/IdException.h"

#include <cstring>

namespace {

std::string SocketErrorText(int error, const std::string& description) {
  return "Socket Error # " + std::to_string(error) + "\r\n" + description;
}

std::string Describe(int error) {
  char text[256];
  // The GNU strerror_r may answer a static string instead of filling text.
  return strerror_r(error, text, sizeof text);
}

}  // namespace

EIdSocketError::EIdSocketError(int error)
    : EIdException(SocketErrorText(error, Describe(error))), error_(error) {}

EIdSocketError::EIdSocketError(int error, const std::string& description)
    : EIdException(SocketErrorText(error, description)), error_(error) {}
