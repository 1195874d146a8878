#pragma once

// A small JSON value for the test fixtures that must not depend on JUCE: it parses what the mock
// signaling service sends back and builds what the fixture sends to it. Objects keep their
// members in order, numbers keep their text so that large integers survive exactly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvtest
{
class Json
{
public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    Json() = default;
    Json (std::nullptr_t) {}
    Json (bool value);
    Json (int value);
    Json (int64_t value);
    Json (double value);
    Json (const char* value);
    Json (std::string value);
    Json (std::string_view value);

    static Json array (std::vector<Json> elements = {});
    static Json object();
    static Json stringArray (const std::vector<std::string>& texts);

    // nullopt for text that is not exactly one JSON value (blanks around it allowed).
    static std::optional<Json> parse (std::string_view text);

    Type type() const { return kind; }
    bool isNull() const { return kind == Type::Null; }
    bool isBool() const { return kind == Type::Bool; }
    bool isNumber() const { return kind == Type::Number; }
    bool isString() const { return kind == Type::String; }
    bool isArray() const { return kind == Type::Array; }
    bool isObject() const { return kind == Type::Object; }

    // Each accessor gives the fallback (or an empty text/list) when the value is of another type.
    bool asBool (bool fallback = false) const;
    double asNumber (double fallback = 0.0) const;
    int64_t asInt (int64_t fallback = 0) const;
    const std::string& asString() const;
    std::vector<std::string> asStringArray() const; // the string elements, in order

    const std::vector<Json>& elements() const { return items; }
    const std::vector<std::pair<std::string, Json>>& members() const { return fields; }
    size_t size() const { return kind == Type::Array ? items.size() : fields.size(); }

    bool has (std::string_view key) const;
    const Json& operator[] (std::string_view key) const; // a null value when missing
    const Json& operator[] (size_t index) const;          // a null value when out of range

    Json& set (std::string key, Json value); // replaces an existing member in place
    Json& push (Json value);

    std::string dump() const; // compact form

    bool operator== (const Json& other) const;
    bool operator!= (const Json& other) const { return ! (*this == other); }

private:
    Type kind = Type::Null;
    bool flag = false;
    std::string text; // the string value, or a number's literal text
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> fields;

    friend class JsonParser;
};

// The text as a JSON string literal, quotes included.
std::string jsonQuote (std::string_view text);
} // namespace tvtest
