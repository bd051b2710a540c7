// The library's own small rotation math (row vectors, p' = p * M).
#include "sim/dvpdk/rotation.h"

#include <cmath>
#include <cstddef>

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

namespace {

double Dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
bool Normalise(Vec3& v) {
    const double len = std::sqrt(Dot(v, v));
    if (!(len > 0) || !std::isfinite(len)) return false;
    for (double& c : v) c /= len;
    return true;
}

}  // namespace

Mat3 ShortestArc(const Vec3& from, const Vec3& to) {
    Vec3 u = from, v = to;
    if (!Normalise(u) || !Normalise(v)) return Identity3();
    // The half-angle quaternion (1 + cos, sin * axis), normalised; it stays
    // well conditioned down to directions a hair from opposite.
    const Vec3 w = Cross(u, v);
    double q0 = 1.0 + Dot(u, v), qx = w[0], qy = w[1], qz = w[2];
    double norm = std::sqrt(q0 * q0 + qx * qx + qy * qy + qz * qz);
    if (norm < 1e-9) {
        // Opposite: a half turn about the axis perpendicular to u that lies
        // closest to the coordinate axis u leans on least.
        std::size_t least = 0;
        for (std::size_t i = 1; i < 3; ++i)
            if (std::fabs(u[i]) < std::fabs(u[least])) least = i;
        Vec3 e{0, 0, 0};
        e[least] = 1;
        Vec3 a = Cross(u, e);
        Normalise(a);
        q0 = 0;
        qx = a[0];
        qy = a[1];
        qz = a[2];
        norm = 1;
    }
    q0 /= norm;
    qx /= norm;
    qy /= norm;
    qz /= norm;
    // The column-vector matrix of the quaternion, transposed into this
    // library's row-vector form.
    return {1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy + q0 * qz),     2 * (qx * qz - q0 * qy),
            2 * (qx * qy - q0 * qz),     1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz + q0 * qx),
            2 * (qx * qz + q0 * qy),     2 * (qy * qz - q0 * qx),     1 - 2 * (qx * qx + qy * qy)};
}

}  // namespace simdv
