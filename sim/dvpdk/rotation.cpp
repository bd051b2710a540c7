// The library's own small rotation math (row vectors, p' = p * M).
#include <cmath>

#include "sim/dvpdk/dvpdk_control.h"

namespace simdv {

Mat3 Identity3() {
    return {1, 0, 0, 0, 1, 0, 0, 0, 1};
}

Mat3 Mul(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    return r;
}

Mat3 Transpose(const Mat3& m) {
    return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

// Row vectors: the rows are the images of the axes, so RotZ(a) maps x to
// (cos a, sin a, 0).
Mat3 RotX(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return {1, 0, 0, 0, c, s, 0, -s, c};
}
Mat3 RotY(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return {c, 0, -s, 0, 1, 0, s, 0, c};
}
Mat3 RotZ(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return {c, s, 0, -s, c, 0, 0, 0, 1};
}

}  // namespace simdv
