#pragma once

// What sets this kit generation apart where the code is otherwise shared:
// Boost's smart pointers, and how the factory receives the MIME type of a
// new instance.

#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace FB {

template <typename T> using SharedPtr = boost::shared_ptr<T>;
template <typename T> using WeakPtr = boost::weak_ptr<T>;
template <typename T> using EnableSharedFromThis = boost::enable_shared_from_this<T>;
using boost::dynamic_pointer_cast;
using boost::make_shared;
using boost::static_pointer_cast;

using MimeTypeParameter = const std::string&;

} // namespace FB
