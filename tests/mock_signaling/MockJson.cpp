/*
 * A small JSON value type for the mock service, with its parser and writer. JsonParser reads one
 * whole document from a string_view with a single cursor and returns nullopt on any error or
 * trailing text. Numbers are kept as their source text, and objects as key/value pairs in the
 * order they were read. Json's accessors return a fallback or a shared null value instead of
 * failing. set and push first turn a value of another kind into an object or array. dump writes
 * text back out, escaping strings through jsonQuote.
 */
#include "MockJson.h"

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace tvtest
{
namespace
{
// The shared null that lookups return when they find nothing, so callers always get a reference
// that outlives the call.
const Json& nullJson()
{
    static const Json value;
    return value;
}

// Writes one code point as 1 to 4 UTF-8 bytes. For example, 0xE9 is below 0x800, so it becomes
// 0xC0|(0xE9>>6)=0xC3 followed by 0x80|(0xE9&0x3F)=0xA9.
void appendUtf8 (std::string& out, uint32_t cp)
{
    if (cp < 0x80)
    {
        out += static_cast<char> (cp);
    }
    else if (cp < 0x800)
    {
        out += static_cast<char> (0xC0 | (cp >> 6));
        out += static_cast<char> (0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        out += static_cast<char> (0xE0 | (cp >> 12));
        out += static_cast<char> (0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char> (0x80 | (cp & 0x3F));
    }
    else
    {
        out += static_cast<char> (0xF0 | (cp >> 18));
        out += static_cast<char> (0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char> (0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char> (0x80 | (cp & 0x3F));
    }
}
} // namespace

class JsonParser
{
public:
    explicit JsonParser (std::string_view input) : in (input) {}

    // The input must be exactly one value with only blanks after it, so "1 2" fails at the
    // position check.
    std::optional<Json> parseDocument()
    {
        Json value;
        if (! parseValue (value, 0))
            return std::nullopt;
        skipBlanks();
        if (pos != in.size())
            return std::nullopt;
        return value;
    }

private:
    // parseValue refuses any depth above this limit, so very deep nesting fails instead of
    // recursing without bound; the top value is depth 0.
    static constexpr int kMaxDepth = 256;
    std::string_view in;
    size_t pos = 0;

    // Skips only the four JSON whitespace characters; any other control byte stops the skip.
    void skipBlanks()
    {
        while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r'))
            ++pos;
    }

    // Matches word at pos without looking at what follows, so "trueX" passes here and fails later
    // at the separator or end-of-document check.
    bool literal (std::string_view word)
    {
        if (in.substr (pos, word.size()) != word)
            return false;
        pos += word.size();
        return true;
    }

    // Anything that is not a container, string or literal goes to parseNumber, which also rejects
    // input that is not a number.
    bool parseValue (Json& out, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        skipBlanks();
        if (pos >= in.size())
            return false;
        const char c = in[pos];
        if (c == '{')
            return parseObject (out, depth);
        if (c == '[')
            return parseArray (out, depth);
        if (c == '"')
        {
            out.kind = Json::Type::String;
            return parseString (out.text);
        }
        if (literal ("true"))
        {
            out = Json (true);
            return true;
        }
        if (literal ("false"))
        {
            out = Json (false);
            return true;
        }
        if (literal ("null"))
        {
            out = Json();
            return true;
        }
        return parseNumber (out);
    }

    // Takes an optional minus, integer digits, an optional fraction and an optional exponent. For
    // example, "-0.5e+3" is accepted, while "012", "-", "1." and "1e" are rejected.
    bool parseNumber (Json& out)
    {
        const size_t start = pos;
        if (pos < in.size() && in[pos] == '-')
            ++pos;
        const size_t digits = pos;
        while (pos < in.size() && std::isdigit (static_cast<unsigned char> (in[pos])))
            ++pos;
        // in[digits] is only read when pos > digits, because the first test short-circuits, so it
        // never reads past the end.
        if (pos == digits || (in[digits] == '0' && pos - digits > 1))
            return false;
        if (pos < in.size() && in[pos] == '.')
        {
            const size_t frac = ++pos;
            while (pos < in.size() && std::isdigit (static_cast<unsigned char> (in[pos])))
                ++pos;
            if (pos == frac)
                return false;
        }
        if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E'))
        {
            ++pos;
            if (pos < in.size() && (in[pos] == '+' || in[pos] == '-'))
                ++pos;
            const size_t exp = pos;
            while (pos < in.size() && std::isdigit (static_cast<unsigned char> (in[pos])))
                ++pos;
            if (pos == exp)
                return false;
        }
        // The value is reset first so that no old items or fields remain. The text is stored
        // verbatim, so "1.0" and "1" keep different text.
        out = Json();
        out.kind = Json::Type::Number;
        out.text = std::string (in.substr (start, pos - start));
        return true;
    }

    // Consumes exactly four hex digits of either case. pos has already moved on a bad digit, but
    // the caller then fails the parse.
    bool hex4 (uint32_t& value)
    {
        if (pos + 4 > in.size())
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i)
        {
            const char h = in[pos++];
            value <<= 4;
            if (h >= '0' && h <= '9')
                value |= static_cast<uint32_t> (h - '0');
            else if (h >= 'a' && h <= 'f')
                value |= static_cast<uint32_t> (h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                value |= static_cast<uint32_t> (h - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    bool parseString (std::string& out)
    {
        // The caller has already checked that pos is at the opening quote.
        ++pos; // opening quote
        out.clear();
        while (pos < in.size())
        {
            const char c = in[pos++];
            if (c == '"')
                return true;
            // A raw control byte inside a string is an error; it must be escaped.
            if (static_cast<unsigned char> (c) < 0x20)
                return false;
            if (c != '\\')
            {
                out += c;
                continue;
            }
            if (pos >= in.size())
                return false;
            const char e = in[pos++];
            switch (e)
            {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                {
                    uint32_t cp = 0;
                    if (! hex4 (cp))
                        return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && in.substr (pos, 2) == "\\u")
                    {
                        const size_t save = pos;
                        pos += 2;
                        uint32_t low = 0;
                        if (hex4 (low) && low >= 0xDC00 && low < 0xE000)
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else
                            pos = save;
                    }
                    // A lone surrogate has no UTF-8 form.
                    appendUtf8 (out, (cp >= 0xD800 && cp < 0xE000) ? 0xFFFD : cp);
                    break;
                }
                default: return false;
            }
        }
        // Input ended before the closing quote.
        return false;
    }

    // A trailing comma, as in "[1,]", fails because parseValue then meets ']' and parseNumber
    // rejects it.
    bool parseArray (Json& out, int depth)
    {
        ++pos;
        out = Json::array();
        skipBlanks();
        if (pos < in.size() && in[pos] == ']')
        {
            ++pos;
            return true;
        }
        for (;;)
        {
            Json element;
            if (! parseValue (element, depth + 1))
                return false;
            out.items.push_back (std::move (element));
            skipBlanks();
            if (pos >= in.size())
                return false;
            if (in[pos] == ',')
            {
                ++pos;
                continue;
            }
            if (in[pos] == ']')
            {
                ++pos;
                return true;
            }
            return false;
        }
    }

    // Keys go through set, so a repeated key keeps the last value at the position where the key
    // first appeared.
    bool parseObject (Json& out, int depth)
    {
        ++pos;
        out = Json::object();
        skipBlanks();
        if (pos < in.size() && in[pos] == '}')
        {
            ++pos;
            return true;
        }
        for (;;)
        {
            skipBlanks();
            if (pos >= in.size() || in[pos] != '"')
                return false;
            std::string key;
            if (! parseString (key))
                return false;
            skipBlanks();
            if (pos >= in.size() || in[pos] != ':')
                return false;
            ++pos;
            Json value;
            if (! parseValue (value, depth + 1))
                return false;
            out.set (std::move (key), std::move (value));
            skipBlanks();
            if (pos >= in.size())
                return false;
            if (in[pos] == ',')
            {
                ++pos;
                continue;
            }
            if (in[pos] == '}')
            {
                ++pos;
                return true;
            }
            return false;
        }
    }
};

Json::Json (bool value) : kind (Type::Bool), flag (value) {}
Json::Json (int value) : Json (static_cast<int64_t> (value)) {}
Json::Json (int64_t value) : kind (Type::Number), text (std::to_string (value)) {}

// JSON has no NaN or infinity, so a non-finite value becomes null. Otherwise to_chars writes the
// shortest text that reads back as the same double.
Json::Json (double value) : kind (Type::Number)
{
    if (! std::isfinite (value))
    {
        kind = Type::Null;
        return;
    }
    char buffer[64];
    const auto result = std::to_chars (buffer, buffer + sizeof (buffer), value);
    text.assign (buffer, result.ptr);
}

// A null pointer becomes an empty string.
Json::Json (const char* value) : kind (Type::String), text (value != nullptr ? value : "") {}
Json::Json (std::string value) : kind (Type::String), text (std::move (value)) {}
Json::Json (std::string_view value) : kind (Type::String), text (value) {}

Json Json::array (std::vector<Json> elements)
{
    Json j;
    j.kind = Type::Array;
    j.items = std::move (elements);
    return j;
}

Json Json::object()
{
    Json j;
    j.kind = Type::Object;
    return j;
}

Json Json::stringArray (const std::vector<std::string>& texts)
{
    Json j = array();
    for (const auto& t : texts)
        j.items.emplace_back (t);
    return j;
}

std::optional<Json> Json::parse (std::string_view text)
{
    return JsonParser (text).parseDocument();
}

bool Json::asBool (bool fallback) const
{
    return kind == Type::Bool ? flag : fallback;
}

// If from_chars cannot read the text, value keeps the fallback.
double Json::asNumber (double fallback) const
{
    if (kind != Type::Number)
        return fallback;
    double value = fallback;
    std::from_chars (text.data(), text.data() + text.size(), value);
    return value;
}

// Exact integer text is returned directly. Other number text goes through the double and is
// truncated, so "1e3" gives 1000 and "2.9" gives 2.
int64_t Json::asInt (int64_t fallback) const
{
    if (kind != Type::Number)
        return fallback;
    int64_t value = 0;
    const auto result = std::from_chars (text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc() && result.ptr == text.data() + text.size())
        return value;
    return static_cast<int64_t> (asNumber (static_cast<double> (fallback)));
}

// Any non-string returns a reference to a static empty string.
const std::string& Json::asString() const
{
    static const std::string empty;
    return kind == Type::String ? text : empty;
}

// Elements that are not strings are skipped, and a non-array has no items, so it yields an empty
// vector.
std::vector<std::string> Json::asStringArray() const
{
    std::vector<std::string> out;
    for (const auto& e : items)
        if (e.isString())
            out.push_back (e.text);
    return out;
}

bool Json::has (std::string_view key) const
{
    for (const auto& f : fields)
        if (f.first == key)
            return true;
    return false;
}

// A linear search that returns the first field with that key.
const Json& Json::operator[] (std::string_view key) const
{
    for (const auto& f : fields)
        if (f.first == key)
            return f.second;
    return nullJson();
}

const Json& Json::operator[] (size_t index) const
{
    return index < items.size() ? items[index] : nullJson();
}

// A value that is not an object is replaced by an empty object, so its old content is lost. An
// existing key is overwritten in place, which keeps the field order.
Json& Json::set (std::string key, Json value)
{
    if (kind != Type::Object)
    {
        *this = object();
    }
    for (auto& f : fields)
    {
        if (f.first == key)
        {
            f.second = std::move (value);
            return *this;
        }
    }
    fields.emplace_back (std::move (key), std::move (value));
    return *this;
}

// A value that is not an array is replaced by an empty array before the push.
Json& Json::push (Json value)
{
    if (kind != Type::Array)
        *this = array();
    items.push_back (std::move (value));
    return *this;
}

std::string jsonQuote (std::string_view s)
{
    std::string out;
    out.reserve (s.size() + 2);
    out += '"';
    for (const char c : s)
    {
        switch (c)
        {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char> (c) < 0x20)
                {
                    char buffer[8];
                    std::snprintf (buffer, sizeof (buffer), "\\u%04x", static_cast<unsigned> (c));
                    out += buffer;
                }
                else
                {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Writes compact text with no blanks. Numbers are written as their stored text, and object fields
// in insertion order.
std::string Json::dump() const
{
    switch (kind)
    {
        case Type::Null: return "null";
        case Type::Bool: return flag ? "true" : "false";
        case Type::Number: return text;
        case Type::String: return jsonQuote (text);
        case Type::Array:
        {
            std::string out = "[";
            for (size_t i = 0; i < items.size(); ++i)
                out += (i ? "," : "") + items[i].dump();
            return out + "]";
        }
        case Type::Object:
        {
            std::string out = "{";
            for (size_t i = 0; i < fields.size(); ++i)
                out += (i ? "," : "") + jsonQuote (fields[i].first) + ":" + fields[i].second.dump();
            return out + "}";
        }
    }
    return "null";
}

// Numbers are equal if their text matches or their doubles do, so "1.0" equals "1". Objects
// compare their field lists in order, so the same keys in a different order are not equal.
bool Json::operator== (const Json& other) const
{
    if (kind != other.kind)
        return false;
    switch (kind)
    {
        case Type::Null: return true;
        case Type::Bool: return flag == other.flag;
        case Type::Number: return text == other.text || asNumber() == other.asNumber();
        case Type::String: return text == other.text;
        case Type::Array: return items == other.items;
        case Type::Object: return fields == other.fields;
    }
    return false;
}
} // namespace tvtest
