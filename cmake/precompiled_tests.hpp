// Headers precompiled once per build and shared by every test program: the
// libraries' set plus GoogleTest and the HTTP parts of Beast that the fake
// servers use.
#pragma once

#include "precompiled.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
