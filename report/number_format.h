#pragma once
// Number format of a measured value: fcvt digits with `digits` places after
// the point, "-" and "." written as "%2D" and "%2E" when encoding.
[[nodiscard]] char* getRoundedFloat(float value, int digits, char* pos, const char* end);
[[nodiscard]] char* getRoundedFloatEnc(float value, int digits, char* pos, const char* end,
                                       bool encode);
