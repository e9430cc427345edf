// The words of script lines: numbers and the answers that lines give.
#include "Simulator.h"

#include "messaging/VELK_MasterStatusWriter.h"

#include <string_view>

namespace velk_sim {

const char* const kAnswerHelp =
    "  An <answer> is one of\n"
    "    reply [status <n>] [result <code>]  a reply: the status (default 0), then an\n"
    "                                        anonymous reply record that holds the result\n"
    "                                        item 0x20708 = <code>; without \"result\" the\n"
    "                                        record holds no result item\n"
    "    refuse <code>                       the refusal: status 2, then <code>\n"
    "    silent                              no reply at all (the reply stays empty)\n"
    "    malformed [status <n>]              the status (default 0), then a value that is\n"
    "                                        neither a record nor a number\n"
    "    crash                               the simulator ends at once, answering nothing\n"
    "  optionally preceded by \"delay <ms>\": the answer goes after that many milliseconds.\n"
    "  Numbers are decimal (a sign allowed) or hexadecimal with 0x; codes are 32 bits.\n";

// Strips one sign here and leaves the digits to ParseWrittenNumber, whose true argument admits the
// 0x form. Callers that need a signed value cast the result, so 0xE0FF0017 becomes a negative
// int32_t with the same bits.
uint32_t ParseNumber(const std::string& word, const char* what) {
    std::string_view digits = word;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        digits.remove_prefix(1);
    }
    uint32_t value = 0;
    // From -2^31 on: below that the 32 bits would mean another number.
    if (!velk_client::ParseWrittenNumber(digits, true, value) ||
        (negative && value > uint32_t{1} << 31)) {
        throw ScriptError(std::string(what) + " must be a 32-bit number, not '" + word + "'");
    }
    // Unsigned subtraction wraps to the two's complement bits: "-1" gives 0xFFFFFFFF and
    // "-2147483648" gives 0x80000000.
    return negative ? 0u - value : value;
}

namespace {

// The word after words[i] (the value of a keyword), or a ScriptError saying it is missing.
const std::string& ValueOf(const ScriptLine& line, size_t i) {
    // The result refers into line.words, so the line must outlive its use.
    if (i + 1 >= line.words.size()) {
        throw ScriptError("'" + line.words[i] + "' needs a value");
    }
    return line.words[i + 1];
}

} // namespace

// Walks the words once with i, each branch stepping over what it understands. For "delay 500
// refuse 7" with first at 0, the delay moves i to 2, the kind to 3 and the code to 4, the end of
// the line.
ScriptedAnswer ScriptedAnswer::Parse(const ScriptLine& line, size_t first) {
    ScriptedAnswer scripted;
    size_t i = first;
    if (i < line.words.size() && line.words[i] == "delay") {
        scripted.delayMs = ParseNumber(ValueOf(line, i), "a delay");
        i += 2;
    }
    if (i >= line.words.size()) {
        throw ScriptError("an answer is missing (reply, refuse, silent, malformed or crash)");
    }
    // From here on i stands on the first word after the kind.
    const std::string& kind = line.words[i++];
    if (kind == "reply") {
        scripted.kind = Answer::Kind::Reply;
        // Needed because status 0 may be the default or a written value; result is an optional and
        // tells the two apart itself.
        bool haveStatus = false;
        // Takes keyword and value pairs in either order; a repeated keyword falls through to the
        // error.
        while (i < line.words.size()) {
            const std::string& word = line.words[i];
            if (word == "status" && !haveStatus) {
                scripted.status = static_cast<int32_t>(ParseNumber(ValueOf(line, i), "a status"));
                haveStatus = true;
            } else if (word == "result" && !scripted.result) {
                scripted.result = static_cast<int32_t>(ParseNumber(ValueOf(line, i), "a result"));
            } else {
                throw ScriptError("a reply takes \"status <n>\" and \"result <code>\" once each, "
                                  "not '" +
                                  word + "'");
            }
            i += 2;
        }
        // Compares the number, not the word, so "0x2" is caught as well. Status 2 announces a code
        // as the next value, where a reply puts a record.
        if (scripted.status == kStatusRefused) {
            throw ScriptError("a reply of status 2 is a refusal: write \"refuse <code>\"");
        }
        return scripted;
    }
    if (kind == "refuse") {
        scripted.kind = Answer::Kind::Refuse;
        if (i >= line.words.size()) {
            throw ScriptError("'refuse' needs a code");
        }
        scripted.refusalCode = static_cast<int32_t>(ParseNumber(line.words[i++], "a refusal code"));
    } else if (kind == "silent") {
        scripted.kind = Answer::Kind::Silent;
    } else if (kind == "malformed") {
        // At most one status is taken; a second one is left over and rejected by the check at the
        // end.
        scripted.kind = Answer::Kind::Malformed;
        if (i < line.words.size() && line.words[i] == "status") {
            scripted.status = static_cast<int32_t>(ParseNumber(ValueOf(line, i), "a status"));
            i += 2;
        }
    } else if (kind == "crash") {
        scripted.kind = Answer::Kind::Crash;
    } else {
        throw ScriptError("unknown answer '" + kind +
                          "' (reply, refuse, silent, malformed or crash)");
    }
    // Leftover words are an error, so "silent 5" is reported instead of passing as "silent".
    if (i < line.words.size()) {
        throw ScriptError("unexpected '" + line.words[i] + "' after the answer");
    }
    return scripted;
}

// Const, so one parsed line can answer any number of requests. Fields the kind has no use for are
// copied with their defaults.
void ScriptedAnswer::Build(Answer& answer) const {
    answer.kind = kind;
    answer.status = status;
    answer.refusalCode = refusalCode;
    answer.delayMs = delayMs;
    // Tests whether a result was written, not its value: "result 0" still puts an item holding 0
    // into the record.
    if (kind == Answer::Kind::Reply && result) {
        VELK_Msg_PutInt32(answer.record.Handle(), kItemResultCode, *result);
    }
}

} // namespace velk_sim
