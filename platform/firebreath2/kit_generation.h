#pragma once

// What sets this kit generation apart where the code is otherwise shared:
// the standard library's smart pointers, and how the factory receives the
// MIME type of a new instance.

#include <memory>
#include <string>

namespace FB {

template <typename T> using SharedPtr = std::shared_ptr<T>;
template <typename T> using WeakPtr = std::weak_ptr<T>;
template <typename T> using EnableSharedFromThis = std::enable_shared_from_this<T>;
using std::dynamic_pointer_cast;
using std::make_shared;
using std::static_pointer_cast;

using MimeTypeParameter = std::string;

} // namespace FB
