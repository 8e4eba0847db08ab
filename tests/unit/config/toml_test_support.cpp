/*
 * Turns a TOML value tree into tagged JSON and lets a Python script compare that with what tomllib
 * reads from a TOML text. Each value becomes a pair of type name and content, so that an integer 1
 * and a string "1" stay distinct; a document with a = 1 gives ["table", [["a", ["int", 1]]]].
 * Tables are lists of key and value pairs, which keeps the order of the entries. All the functions
 * append to one output string, and tables and arrays recurse through tagged.
 */
#include "toml_test_support.hpp"

#include <cstdio>

#include "config_fixture.hpp"

namespace config_test {
namespace {

using qem_common::config::TomlTable;
using qem_common::config::TomlValue;

void json_string(std::string& out, const std::string& s) {
  out += '"';
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the c < 0x20 test;
    // as unsigned they pass through, so UTF-8 text stays as it is.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
}

void tagged(std::string& out, const TomlValue& v);

void tagged_table(std::string& out, const TomlTable& t) {
  out += "[\"table\", [";
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i) out += ", ";
    out += '[';
    json_string(out, t[i].key);
    out += ", ";
    tagged(out, t[i].value);
    out += ']';
  }
  out += "]]";
}

void tagged(std::string& out, const TomlValue& v) {
  switch (v.kind) {
    case TomlValue::Kind::String:
      out += "[\"str\", ";
      json_string(out, v.string);
      out += ']';
      break;
    case TomlValue::Kind::Integer:
      out += "[\"int\", " + std::to_string(v.integer) + "]";
      break;
    case TomlValue::Kind::Boolean:
      out += std::string("[\"bool\", ") + (v.boolean ? "true" : "false") + "]";
      break;
    case TomlValue::Kind::Array:
      out += "[\"array\", [";
      for (std::size_t i = 0; i < v.array.size(); ++i) {
        if (i) out += ", ";
        tagged(out, v.array[i]);
      }
      out += "]]";
      break;
    case TomlValue::Kind::Table:
      tagged_table(out, v.table);
      break;
    default:
      out += "[\"other\", null]";
  }
}

}  // namespace

std::string tagged_json(const TomlTable& document) {
  std::string out;
  tagged_table(out, document);
  return out;
}

std::string tomllib_mismatch(const std::string& dir, const std::string& text,
                             const TomlTable& document) {
  // Counts over the whole process, so repeated calls with the same dir don't overwrite each
  // other's files.
  static int n = 0;
  const std::string base = dir + "/oracle" + std::to_string(++n);
  write_file(base + ".toml", text);
  write_file(base + ".json", tagged_json(document));
  RunResult r = run_oracle("toml_oracle.py", {base + ".toml", base + ".json"});
  if (r.exit_code == 0) return {};
  // Starts with the exit code, so the report is never empty on failure, even if the script printed
  // nothing.
  return "exit " + std::to_string(r.exit_code) + ": " + r.out + r.err;
}

}  // namespace config_test
