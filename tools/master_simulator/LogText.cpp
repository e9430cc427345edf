#include "LogText.h"

#include "VELK_OS.h"

#include <cstdio>

namespace velk_sim {

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            const size_t start = i;
            if (velk::os::DecodeUtf8(bytes, text.size(), i) < 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text, start, i - start);
            }
        }
    }
    return out + "\"";
}

std::string OneLine(const std::string& dump, size_t limit) {
    std::string out;
    bool space = false;
    for (const char ch : dump) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n' || c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) {
            out += ' ';
            space = false;
        }
        out += (c >= 0x20 && c < 0x7F) ? ch : '?';
        if (limit != 0 && out.size() >= limit) {
            return out + "...";
        }
    }
    return out;
}

} // namespace velk_sim
