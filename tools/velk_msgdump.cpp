// velk_msgdump - shows wire records (the message-buffer library's serialised record trees) the
// way the master simulator's log and record show bodies. See Usage() below, or run it with
// --help.
#include "LogText.h"

#include <MsgDump.h>
#include <VELK_Msg.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr int kExitShown = 0;     // every record shown
constexpr int kExitMalformed = 1; // some input was no record (the rest is shown)
constexpr int kExitUsage = 2;     // wrong options, or the input cannot be read

// The most input read: a record of the largest wire size written as hex with a separator
// after every byte, and some room for line ends and comments. Beyond it the input is refused
// rather than read into memory without bound.
constexpr size_t kMaxInputBytes = 3 * size_t{VELK_MSG_MAX_WIRE_BYTES} + 1024 * 1024;

constexpr unsigned char kMagic[4] = {'V', 'M', 'B', 0x01};

void Usage() {
    std::printf(
        "usage: velk_msgdump [--full | --json] [--hex] [<file> | -]\n"
        "\n"
        "Shows wire records: the bytes of a serialised record tree, as the platform's IPC\n"
        "carries them. Reads <file>, or standard input when it is '-' or not given.\n"
        "\n"
        "Input: one record as raw bytes (they start with the magic \"VMB\" 0x01), or hex text\n"
        "with one record a line: two hex digits a byte, blanks anywhere, empty lines and lines\n"
        "starting with '#' skipped; a record's hex must not be broken over lines (xxd -p breaks\n"
        "it every 30 bytes: use xxd -p -c 0). Input that does not start with the magic is read\n"
        "as hex text; --hex reads it so in any case.\n"
        "\n"
        "Output, one record after another:\n"
        "  (default)  \"record <n>: <dump>\", the dump on one line as the master simulator's\n"
        "             log shows a body: printable ASCII only, cut after 240 characters\n"
        "             with \"...\"\n"
        "  --full     the same, never cut\n"
        "  --json     one JSON object a line: {\"record\":<n>,\"name_id\":<id>,\n"
        "             \"bytes\":<wire size>,\"body\":\"<the dump, line breaks as \\\\n>\"},\n"
        "             the body as the simulator's record writes it\n"
        "The dump shows name IDs in hex and typed values (uint32, int32, string, wstring,\n"
        "binary [<length>] <bytes>, record { ... }); in the body of --json one value a line,\n"
        "nesting indented.\n"
        "\n"
        "Input that is no record (bad hex, a wrong magic, lengths the bytes cannot hold, bytes\n"
        "left over, limits of the wire form passed) gives a line on standard error naming the\n"
        "record or line, and the records after it are still shown.\n"
        "Exit status: 0 every record shown, 1 some input was no record, 2 wrong options or the\n"
        "input cannot be read.\n");
}

enum class Format { Log, Full, Json };

// The whole input, at most kMaxInputBytes; false (with a message) when it cannot be read.
bool ReadAll(std::FILE* in, std::vector<unsigned char>& out, std::string& error) {
    unsigned char chunk[64 * 1024];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, in);
        if (out.size() + n > kMaxInputBytes) {
            error = "the input is larger than " + std::to_string(kMaxInputBytes) +
                    " bytes, more than any record takes";
            return false;
        }
        out.insert(out.end(), chunk, chunk + n);
        if (n < sizeof chunk) {
            if (std::ferror(in)) {
                error = std::string("cannot read the input: ") + std::strerror(errno);
                return false;
            }
            return true;
        }
    }
}

int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One piece of input that should hold a record: its bytes, or why it does not, and where.
struct Piece {
    std::string where; // "line 3" for hex text; empty for raw bytes
    std::vector<unsigned char> bytes;
    std::string error;
};

// The records of hex text, one a line.
std::vector<Piece> HexPieces(const std::vector<unsigned char>& text) {
    std::vector<Piece> pieces;
    size_t lineNumber = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = pos;
        while (end < text.size() && text[end] != '\n') {
            ++end;
        }
        ++lineNumber;
        Piece piece;
        piece.where = "line " + std::to_string(lineNumber);
        int high = -1; // the first digit of a byte, while its second is awaited
        bool blank = true;
        for (size_t i = pos; i < end && piece.error.empty(); ++i) {
            const unsigned char c = text[i];
            if (c == ' ' || c == '\t' || c == '\r') {
                continue;
            }
            if (blank && c == '#') {
                break; // a comment line
            }
            blank = false;
            const int digit = HexDigit(c);
            if (digit < 0) {
                piece.error = "column " + std::to_string(i - pos + 1) + " is not a hex digit";
            } else if (high < 0) {
                high = digit;
            } else {
                piece.bytes.push_back(static_cast<unsigned char>(high << 4 | digit));
                high = -1;
            }
        }
        if (piece.error.empty() && high >= 0) {
            piece.error = "an odd number of hex digits";
        }
        if (!blank) {
            pieces.push_back(std::move(piece));
        }
        pos = end + 1;
    }
    return pieces;
}

const char* ParseError(int32_t status) {
    switch (status) {
    case VELK_MSG_E_MALFORMED:
        return "the bytes do not form a record (a wrong magic, a length or count the bytes "
               "cannot hold, an unknown type, or bytes left over)";
    case VELK_MSG_E_LIMIT:
        return "the record passes a limit of the wire form (size, depth or item count)";
    case VELK_MSG_E_NOMEM:
        return "out of memory";
    default:
        return "the record cannot be read";
    }
}

// Shows the record `n` held in `piece`; false when it is none.
bool Show(const Piece& piece, size_t n, Format format) {
    const std::string label = piece.where.empty()
                                  ? "record " + std::to_string(n)
                                  : "record " + std::to_string(n) + " (" + piece.where + ")";
    if (!piece.error.empty()) {
        std::fprintf(stderr, "velk_msgdump: %s: %s\n", label.c_str(), piece.error.c_str());
        return false;
    }
    VELK_DataHandle record{};
    // The parser refuses what is longer than a wire record may be; the input's own cap keeps
    // the size within the call's 32 bits.
    static_assert(kMaxInputBytes <= UINT32_MAX);
    const int32_t parsed =
        VELK_Msg_Parse(piece.bytes.data(), static_cast<uint32_t>(piece.bytes.size()), &record);
    if (parsed < 0) {
        std::fprintf(stderr, "velk_msgdump: %s: %s\n", label.c_str(), ParseError(parsed));
        return false;
    }
    const std::string dump = velk_test::DumpText(record);
    uint32_t nameId = 0;
    VELK_Msg_GetNameID(record, &nameId);
    VELK_Msg_DestroyDataHandle(&record);
    switch (format) {
    case Format::Log:
    case Format::Full: {
        const size_t limit = format == Format::Full ? 0 : velk_sim::kLogBodyChars;
        std::printf("record %zu: %s\n", n, velk_sim::OneLine(dump, limit).c_str());
        break;
    }
    case Format::Json:
        std::printf("{\"record\":%zu,\"name_id\":%u,\"bytes\":%zu,\"body\":%s}\n", n,
                    static_cast<unsigned>(nameId), piece.bytes.size(),
                    velk_sim::JsonString(dump).c_str());
        break;
    }
    return true;
}

int Wrong(const std::string& message) {
    std::fprintf(stderr, "velk_msgdump: %s (see --help)\n", message.c_str());
    return kExitUsage;
}

} // namespace

int main(int argc, char** argv) {
    Format format = Format::Log;
    bool hex = false;
    std::string path;
    bool pathGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage();
            return kExitShown;
        } else if (arg == "--full" || arg == "--json") {
            const Format wanted = arg == "--full" ? Format::Full : Format::Json;
            if (format != Format::Log && format != wanted) {
                return Wrong("--full and --json exclude each other");
            }
            format = wanted;
        } else if (arg == "--hex") {
            hex = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Wrong("unknown option '" + arg + "'");
        } else if (pathGiven) {
            return Wrong("one input at most");
        } else {
            path = arg;
            pathGiven = true;
        }
    }

    std::FILE* in = stdin;
    if (pathGiven && path != "-") {
        in = std::fopen(path.c_str(), "rb");
        if (in == nullptr) {
            std::fprintf(stderr, "velk_msgdump: %s: %s\n", path.c_str(), std::strerror(errno));
            return kExitUsage;
        }
    } else {
#if defined(_WIN32)
        // Raw records hold bytes that text mode would change.
        _setmode(_fileno(stdin), _O_BINARY);
#endif
    }
    std::vector<unsigned char> input;
    std::string error;
    const bool read = ReadAll(in, input, error);
    if (in != stdin) {
        (void)std::fclose(in); // only read from
    }
    if (!read) {
        std::fprintf(stderr, "velk_msgdump: %s\n", error.c_str());
        return kExitUsage;
    }

    std::vector<Piece> pieces;
    if (!hex && input.size() >= sizeof kMagic &&
        std::memcmp(input.data(), kMagic, sizeof kMagic) == 0) {
        pieces.push_back(Piece{std::string(), std::move(input), std::string()});
    } else {
        pieces = HexPieces(input);
    }
    if (pieces.empty()) {
        std::fprintf(stderr, "velk_msgdump: the input holds no record\n");
        return kExitMalformed;
    }
    if (!hex && !pieces[0].error.empty() && pieces[0].where == "line 1") {
        // Most likely raw bytes that are no record at all, rather than mistyped hex.
        pieces[0].error += " (and the input does not start as a raw record, with \"VMB\" 0x01)";
    }
    int status = kExitShown;
    for (size_t n = 0; n < pieces.size(); ++n) {
        if (!Show(pieces[n], n + 1, format)) {
            status = kExitMalformed;
        }
    }
    return status;
}
