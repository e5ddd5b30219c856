// The program's own error classes: a module name, a class name and a message,
// used where messages name them ("ERROR: module | class | message").
#pragma once
#include <stdexcept>
#include <string>

class ZError : public std::runtime_error {
 public:
  ZError(std::string module, std::string className, const std::string& message)
      : std::runtime_error(message), module_(std::move(module)), className_(std::move(className)) {}
  const std::string& module() const { return module_; }
  const std::string& className() const { return className_; }

 private:
  std::string module_;
  std::string className_;
};

// Module and class of any exception, for messages.
std::string err_module(const std::exception& e);
std::string err_className(const std::exception& e);
