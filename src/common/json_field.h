#pragma once
// Optional members of a JSON object (nlohmann::json or ordered_json): a member
// that is absent and one that is null both count as not given.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// "invalid JSON syntax at line L, column C", counted from the byte the parser stopped at.
std::string jsonSyntaxError(std::string_view text, size_t byte);

// The member's value, or null when it is not given.
template <class Json>
const Json* optionalField(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Stores the member's value in `out` when it is given; a value of the wrong type
// throws the JSON library's type_error, as a strict decoder should.
template <class Json, class T>
void readOptionalField(const Json& object, const char* key, T& out) {
  if (const Json* value = optionalField(object, key)) value->get_to(out);
}

// Parses a whole document without throwing. An error says where the parser stopped:
// "invalid JSON syntax at line 3, column 7", or the key path of a value it cannot
// hold ("platforms.linux-x64.size: number out of range"; 1e400 is no double).
template <class Json>
Result<Json> parseJsonDocument(std::string_view text) {
  std::vector<std::string> path;  // one element per open object or array
  auto track = [&path](int, typename Json::parse_event_t event, Json& parsed) {
    using Event = typename Json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) path.emplace_back();
    if ((event == Event::object_end || event == Event::array_end) && !path.empty()) path.pop_back();
    if (event == Event::key && !path.empty() && parsed.is_string()) path.back() = parsed.template get<std::string>();
    return true;
  };
  try {
    return Json::parse(text, track);
  } catch (const typename Json::parse_error& e) {
    return fail(jsonSyntaxError(text, e.byte));
  } catch (const typename Json::exception& e) {
    std::string where;
    for (const auto& key : path)
      if (!key.empty()) where += (where.empty() ? "" : ".") + key;
    std::string what = e.id == 406 ? "number out of range" : "cannot be decoded";
    return fail(where.empty() ? what : where + ": " + what);
  }
}
