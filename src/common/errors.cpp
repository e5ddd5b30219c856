/*
 * Names the module and class of any exception for messages: a ZError reports its own, any other
 * gets the module "zavor" and its type name.
 */
#include "common/errors.h"

#include <typeinfo>
#include <cxxabi.h>
#include <cstdlib>
#include <memory>

std::string err_module(const std::exception& e) {
  if (auto* z = dynamic_cast<const ZError*>(&e)) return z->module();
  return "zavor";
}

std::string err_className(const std::exception& e) {
  if (auto* z = dynamic_cast<const ZError*>(&e)) return z->className();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                               std::free);
  // When demangling fails (status not 0), the raw typeid name is shown instead.
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
}
