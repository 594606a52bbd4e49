#pragma once
// Optional members of a JSON object (nlohmann::json or ordered_json): a member
// that is absent and one that is null both count as not given.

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
