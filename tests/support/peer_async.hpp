/*
 * Spawns the coroutine on a local io_context, drives it on the calling thread, then returns its
 * value or rethrows its exception.
 */
#pragma once

// Runs one coroutine to completion on a fresh single-threaded io_context.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace peer {

template <class F>
auto run_async(F&& make) {
  boost::asio::io_context io;
  using Aw = decltype(make());
  using T = typename Aw::value_type;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::forward<F>(make)(), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  // Returns after the completion handler has run, so the locals it captures by reference outlive
  // it.
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace peer
