// The filter specification of the log: "rules/regex", rules "level", "prefix",
// "prefix=level" separated by ",".

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "qem_common/ascii.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/logging/setup.hpp"

namespace qem_common::logging {

namespace {

bool has_space(std::string_view s) { return std::any_of(s.begin(), s.end(), is_ascii_space); }

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty input gives one empty part. The
// result therefore has at least one element, which parse_filter_spec relies on for halves[0].
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::optional<log::Level> level_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, log::Level> kNames[] = {
      {"off", log::Level::Off},   {"error", log::Level::Error}, {"warn", log::Level::Warn},
      {"info", log::Level::Info}, {"debug", log::Level::Debug}, {"trace", log::Level::Trace},
  };
  for (const auto& [text, level] : kNames) {
    // Only the input is lowered, so the names in the table must stay in lower case.
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

std::size_t order_key(const FilterRule& rule) {
  // The default rule sorts after every prefixed rule, the empty prefix included.
  return rule.prefix ? rule.prefix->size() + 1 : 0;
}

}  // namespace

Filter::Filter() = default;

Filter::Filter(std::vector<FilterRule> rules, std::shared_ptr<const re2::RE2> text_filter)
    : rules_(std::move(rules)), text_filter_(std::move(text_filter)) {
  // Longest prefix first lets admits_level stop at the first match. The sort is stable, so of two
  // rules with the same prefix the one written first wins.
  std::stable_sort(rules_.begin(), rules_.end(), [](const FilterRule& a, const FilterRule& b) {
    return order_key(a) > order_key(b);
  });
}

bool Filter::admits_level(log::Level level, std::string_view target) const {
  for (const auto& rule : rules_) {
    // The first matching rule decides alone. With "net=off,info", a target starting with "net" is
    // refused even though the default rule would admit it. A filter without a matching rule admits
    // nothing.
    if (!rule.prefix || target.starts_with(*rule.prefix)) {
      return level != log::Level::Off &&
             static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(rule.level);
    }
  }
  return false;
}

bool Filter::admits(log::Level level, std::string_view target, std::string_view message) const {
  // The level test comes first because it is cheap and spares most rejected messages the regex.
  // PartialMatch accepts a hit at any place in the message.
  if (!admits_level(level, target)) return false;
  return !text_filter_ ||
         re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *text_filter_);
}

// An upper bound over all rules, not a promise: a message at this level can still be refused for
// its target or its text. Without rules it is Off.
log::Level Filter::max_level() const {
  log::Level most = log::Level::Off;
  for (const auto& rule : rules_) most = std::max(most, rule.level);
  return most;
}

std::string ParsedFilter::report() const {
  std::string joined;
  for (const auto& p : problems) {
    if (!joined.empty()) joined += "; ";
    joined += p;
  }
  return joined;
}

// Problems are collected while the usable pieces still form a filter, and the caller decides
// whether to accept it. For example, "info,net=debug/slow" gives Debug for targets starting with
// "net", Info for the others, and in both cases only messages containing "slow".
ParsedFilter parse_filter_spec(std::string_view spec) {
  ParsedFilter out;
  auto halves = split(spec, '/');
  if (halves.size() > 2) {
    out.problems.push_back(fmt::format("invalid log spec '{}' (too many '/'s), ignoring it", spec));
    return out;
  }

  std::vector<FilterRule> rules;
  std::optional<log::Level> default_level;
  for (std::string_view raw : split(halves[0], ',')) {
    std::string_view piece = trim_ascii_space(raw);
    if (piece.empty()) continue;
    auto sides = split(piece, '=');
    if (sides.size() == 1) {
      if (has_space(piece)) {
        out.problems.push_back(
            fmt::format("ignoring invalid part in log spec '{}' (contains a whitespace)", piece));
        continue;
      }
      // A bare word that names a level is never taken as a prefix. Of several such words the last
      // wins, so "info,warn" sets the default to Warn; any other word is a prefix admitted up to
      // Trace.
      if (auto level = level_from_name(piece)) {
        default_level = level;
      } else {
        rules.push_back({std::string(piece), log::Level::Trace});
      }
    } else if (sides.size() == 2) {
      std::string_view prefix = trim_ascii_space(sides[0]);
      std::string_view level_text = trim_ascii_space(sides[1]);
      if (has_space(prefix)) {
        out.problems.push_back(
            fmt::format("ignoring invalid part in log spec '{}' (contains a whitespace)", piece));
        continue;
      }
      // "net=" means the same as "net", everything up to Trace, while an unknown level name drops
      // the piece.
      std::optional<log::Level> level =
          level_text.empty() ? std::optional(log::Level::Trace) : level_from_name(level_text);
      if (!level) {
        // Built in place: moving a temporary here draws a false g++ 12 -O2 warning.
        out.problems.emplace_back("Invalid level filter");
        continue;
      }
      rules.push_back({std::string(prefix), *level});
    } else {
      out.problems.push_back(fmt::format("invalid part in log spec '{}', ignoring it", piece));
    }
  }
  if (default_level) rules.push_back({std::nullopt, *default_level});

  std::shared_ptr<const re2::RE2> text_filter;
  if (halves.size() == 2) {
    re2::RE2::Options options;
    // The error text goes into problems instead, so RE2 need not log it itself.
    options.set_log_errors(false);
    auto re =
        std::make_shared<re2::RE2>(re2::StringPiece(halves[1].data(), halves[1].size()), options);
    if (re->ok()) {
      text_filter = std::move(re);
    } else {
      // The level rules survive a bad regex, and the filter then has no text condition.
      out.problems.push_back(fmt::format("invalid regex filter - {}", re->error()));
    }
  }
  out.filter = Filter(std::move(rules), std::move(text_filter));
  return out;
}

Filter choose_filter(const char* env_value) {
  // An unset variable, or one that is not valid UTF-8, goes straight to the built-in
  // specification.
  if (env_value != nullptr && qem_common::json::is_valid_utf8(env_value)) {
    auto parsed = parse_filter_spec(env_value);
    // One bad piece spoils the whole variable; its reports go nowhere.
    if (parsed.problems.empty()) return std::move(parsed.filter);
  }
  return parse_filter_spec(kBuiltinFilterSpec).filter;
}

}  // namespace qem_common::logging
