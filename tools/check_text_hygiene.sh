#!/usr/bin/env bash
# Lists wide texts written in a fixed character type instead of the platform's: a raw u"..."
# or u'.' literal, char16_t, std::u16string. The UTF-16 unit is char16_t on Linux but wchar_t on
# Windows, so such code builds on one platform only, or picks another overload on the other
# (a char16_t pointer silently converts to bool). Code writes VELK_WCHAR, VELK_WTEXT(...) and
# the WString types instead; only the header that defines them names the fixed types.
# Exits 1, after the list, when there is any.
set -euo pipefail
cd "$(dirname "$0")/.."

# The files that define the platform's text type.
defining=(include/VELK_Msg.h)

# u" or u' that opens a literal: not the end of a word ("menu"), not a printf "%u", not an
# escape ("\u00e9"), not a quoted letter ('u').
pattern='(?<![A-Za-z0-9_%\\'"'"'"])u["'"'"']|\bchar16_t\b|\bu16string(_view)?\b'

exclude=()
for f in "${defining[@]}"; do
    exclude+=(":(exclude)$f")
done

offenders=$(git grep --untracked -n -P "$pattern" -- \
    '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' "${exclude[@]}" || true)
if [ -n "$offenders" ]; then
    echo "$offenders"
    echo "text hygiene: $(wc -l <<<"$offenders") lines in $(cut -d: -f1 <<<"$offenders" | sort -u | wc -l) files use a fixed wide character type; use VELK_WCHAR, VELK_WTEXT(...) and WString"
    exit 1
fi
echo "text hygiene: clean"
