// The parts of the OS layer that are the same on every system: UTF-8 and UTF-16 conversions
// and settings from the environment.
#include "VELK_OS.h"

#include <cstdlib>

namespace velk::os {

// The lead byte fixes how many bytes follow and the smallest code point that this length may
// carry. i moves only at the very end, so every failure leaves it in place.
int32_t DecodeUtf8(const unsigned char* text, size_t length, size_t& i) noexcept {
    const unsigned char lead = text[i];
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int extra;
    int32_t cp;
    int32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        return -1;
    }
    // The lead and all its followers must fit: with 2 bytes left and extra = 2 the sequence is cut
    // short. Since i < length, the subtraction cannot wrap.
    if (length - i <= static_cast<size_t>(extra)) {
        return -1;
    }
    for (int k = 1; k <= extra; ++k) {
        const unsigned char c = text[i + k];
        if ((c & 0xC0) != 0x80) {
            return -1;
        }
        // Each follower adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    // The bit patterns alone would let C0 80 through as 0; its minimum of 0x80 stops that.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return -1;
    }
    i += extra + 1;
    return cp;
}

// Surrogates are not filtered here but would come out as three bytes; Utf16ToUtf8 replaces them
// before it calls.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string Utf16ToUtf8(std::basic_string_view<VELK_WCHAR> text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = static_cast<uint16_t>(text[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() &&
            static_cast<uint16_t>(text[i + 1]) >= 0xDC00 &&
            static_cast<uint16_t>(text[i + 1]) <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint16_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A high half without a low one after it, or a low half on its own.
            cp = 0xFFFD;
        }
        AppendUtf8(result, static_cast<char32_t>(cp));
    }
    return result;
}

WString Utf8ToUtf16(std::string_view text) {
    WString result;
    // Enough for any input: no sequence makes more units than it has bytes.
    result.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        int32_t cp = DecodeUtf8(bytes, text.size(), i);
        if (cp < 0) {
            cp = 0xFFFD;
            // DecodeUtf8 left i in place, so without this step the loop would never end. Going on
            // by one byte turns a cut-off E2 82 into two U+FFFD.
            ++i;
        }
        if (cp >= 0x10000) {
            const int32_t v = cp - 0x10000;
            // For 0x1F600, v is 0xF600, which splits into D83D and DE00.
            result.push_back(static_cast<VELK_WCHAR>(0xD800 + (v >> 10)));
            result.push_back(static_cast<VELK_WCHAR>(0xDC00 + (v & 0x3FF)));
        } else {
            result.push_back(static_cast<VELK_WCHAR>(cp));
        }
    }
    return result;
}

} // namespace velk::os
