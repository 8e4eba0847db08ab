#pragma once

// The four entry points every IPC content form has:
//   parse_<stem>_content(Reader&)  reads it from the text (the reader stands
//                                  before the value, after the ':' of "c" or the
//                                  ',' of the array form);
//   read_<stem>_content(Value&&)   converts (and consumes) the buffered content;
//   write_<stem>(Output&, v)       appends the value;
//   write_<stem>_content(obj, v)   appends the content member: ",", "c", ":" and
//                                  the value (the message object always holds its
//                                  tag member already).

#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/value.hpp"
#include "qem_common/json/writer.hpp"

#define LIBZANDORIX_IPC_RECORD_IO(Type, stem)                                             \
  qem_common::json::ReadResult<Type> parse_##stem##_content(qem_common::json::Reader& r); \
  qem_common::json::ReadResult<Type> read_##stem##_content(qem_common::json::Value&& v);  \
  void write_##stem(qem_common::json::Output& out, const Type& v);                        \
  void write_##stem##_content(qem_common::json::ObjectWriter& message, const Type& v);
