#pragma once
// The log shows its text the way the operator's console would: Windows-1252 (the program's text
// code page) converted to code page 850, and those bytes drawn as code page 850 characters.

#include <string>
#include <string_view>

namespace ravelin {

// Byte by byte, Windows-1252 to code page 850 (ANSI to OEM).
std::string ansi_to_oem(std::string_view ansi);

// The character a code page 850 byte stands for.
char16_t cp850_to_unicode(unsigned char b);

// The character a Windows-1252 byte stands for.
char16_t ansi_to_unicode(unsigned char b);

// Windows-1252 text as UTF-8: every byte read as the character it stands for in that code page
// (the five unassigned bytes as the C1 controls of the same number), so that the result is always
// valid UTF-8, whatever bytes a device sent.
std::string ansi_to_utf8(std::string_view ansi);

// The Windows-1252 byte of a character, or -1 when the code page has none.
int unicode_to_ansi(char32_t u);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view text);

// Well-formed UTF-8 as Windows-1252, the program's text code page: a character the code page
// lacks becomes "?" and sets `*lossy`.
std::string utf8_to_ansi(std::string_view utf8, bool* lossy = nullptr);

}  // namespace ravelin
