// Base64, hexadecimal and random-number helpers beside ZEVA_Base64.
#pragma once

#include <cstdint>

// Characters (without the NUL) of base64()'s text for `length` bytes; 0 for
// a length of 0 or less.
int64_t base64_text_length(int64_t length);

// New NUL-terminated text (malloc) of the base64 form of `length` bytes:
// lines of 64 characters separated by line feeds, none at the end. Null for
// null data or a length of 0 or less.
char* base64(const unsigned char* data, int length);

// New zero-filled buffer of `length` bytes (calloc) holding the bytes
// decoded from `length` characters of base64 text; their count (0 or
// negative when nothing decodes) goes to *decodedLength. A last line
// without a line feed (as base64() writes it) is decoded too. Null for null
// arguments or a length of 0 or less.
unsigned char* unbase64(const char* text, int length, int* decodedLength);

// New buffer (malloc) of length / 2 bytes: byte i from hex digits 2i and
// 2i + 1 (any other character counts as 0). Null for null text or a length
// below 2.
unsigned char* unhex(const unsigned char* text, int length);

// rand() / 2147483647.0: 0 to 1, both included.
double rand_u();
// One normal value (polar Box-Muller over rand()).
double rand_g(float mean, float sigma);
// n * rand_u() truncated toward zero: 0 to n.
int rand_i(int n);
