#pragma once
#include <stdexcept>
#include <string>

// Errors of the connection layer. The peer thread tells the end of a
// connection (socket error, closed socket, graceful close) from a failure of
// the message handler by these classes.
class EIdException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EIdReadTimeout : public EIdException {
 public:
  EIdReadTimeout() : EIdException("Read Timeout") {}
};

class EIdConnClosedGracefully : public EIdException {
 public:
  EIdConnClosedGracefully() : EIdException("Connection Closed Gracefully.") {}
};

class EIdNotConnected : public EIdException {
 public:
  EIdNotConnected() : EIdException("Not Connected") {}
};

class EIdClosedSocket : public EIdException {
 public:
  EIdClosedSocket() : EIdException("Socket is closed.") {}
};

// "Socket Error # <n>", CR LF, then the system's description of n.
class EIdSocketError : public EIdException {
 public:
  explicit EIdSocketError(int error);
  // For failures outside errno, such as name resolution.
  EIdSocketError(int error, const std::string& description);
  int LastError() const { return error_; }

 private:
  int error_;
};

class EIdAlreadyConnected : public EIdException {
 public:
  EIdAlreadyConnected() : EIdException("Already connected.") {}
};

class EIdConnectTimeout : public EIdException {
 public:
  EIdConnectTimeout() : EIdException("Connect timed out.") {}
};

class EIdConnectException : public EIdException {
 public:
  using EIdException::EIdException;
};

// Raised by deactivation when peer threads outlive the terminate wait.
class EIdTerminateThreadTimeout : public EIdException {
 public:
  EIdTerminateThreadTimeout() : EIdException("Terminate Thread Timeout") {}
};
