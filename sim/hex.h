#pragma once
// Value of one hexadecimal digit in either case, or -1 for any other byte.
// Shared by the simulator's script reader, the web sink's percent-decoding
// and the tests' reading of the simulator's frame trace.
inline int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
