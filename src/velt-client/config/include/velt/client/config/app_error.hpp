#pragma once
// The general error value that ends the main routine: an owned, type-erased
// error that renders the one-line debug form printed after "Error: ".

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace velt::client {

// A plain message (validation and rule-compilation failures); its debug
// form is the message in double quotes with `"`, `\` and control characters
// escaped.
struct MessageError {
  std::string text;
  std::string debug() const;
};

class AppError {
 public:
  // An empty error (what a result holds before it is set); prints nothing.
  AppError() = default;
  template <typename E, typename = std::enable_if_t<!std::is_same_v<std::decay_t<E>, AppError>>>
  AppError(E error)  // NOLINT: implicit, so any error type converts where an AppError is returned
      : impl_(std::make_unique<Model<std::decay_t<E>>>(std::move(error))) {}

  static AppError message(std::string text) { return AppError(MessageError{std::move(text)}); }

  std::string debug() const { return impl_ ? impl_->debug() : std::string(); }

  // The concrete error, when it is of type E.
  template <typename E>
  const E* get() const {
    auto* m = dynamic_cast<const Model<E>*>(impl_.get());
    return m ? &m->error : nullptr;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual std::string debug() const = 0;
  };
  template <typename E>
  struct Model final : Concept {
    explicit Model(E e) : error(std::move(e)) {}
    std::string debug() const override { return error.debug(); }
    E error;
  };

  std::unique_ptr<Concept> impl_;
};

}  // namespace velt::client
