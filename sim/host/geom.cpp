// The host's geometry values (host/geom.h): vectors, rotations, matrices
// with identity flags, boxes and the polar decomposition of an affine
// transform.
#include "host/geom.h"

#include <algorithm>
#include <cmath>

namespace {

// Rows 0 to 2 of a matrix in double precision, row-vector convention.
struct Mat3d {
    double a[3][3];
};

Mat3d Identity3d() {
    Mat3d r{};
    for (int i = 0; i < 3; ++i) r.a[i][i] = 1.0;
    return r;
}

Mat3d FromMatrix3(const Matrix3& m) {
    Mat3d r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.a[i][j] = m.m[i][j];
    return r;
}

Mat3d Mul(const Mat3d& x, const Mat3d& y) {
    Mat3d r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.a[i][j] = x.a[i][0] * y.a[0][j] + x.a[i][1] * y.a[1][j] + x.a[i][2] * y.a[2][j];
    return r;
}

Mat3d Transpose(const Mat3d& x) {
    Mat3d r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.a[i][j] = x.a[j][i];
    return r;
}

double Det(const Mat3d& x) {
    const auto& a = x.a;
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// The cofactor matrix: Inv(x) = Transpose(Cofactor(x)) / Det(x), so the
// inverse transpose is Cofactor(x) / Det(x).
Mat3d Cofactor(const Mat3d& x) {
    const auto& a = x.a;
    Mat3d c{};
    c.a[0][0] = a[1][1] * a[2][2] - a[1][2] * a[2][1];
    c.a[0][1] = a[1][2] * a[2][0] - a[1][0] * a[2][2];
    c.a[0][2] = a[1][0] * a[2][1] - a[1][1] * a[2][0];
    c.a[1][0] = a[0][2] * a[2][1] - a[0][1] * a[2][2];
    c.a[1][1] = a[0][0] * a[2][2] - a[0][2] * a[2][0];
    c.a[1][2] = a[0][1] * a[2][0] - a[0][0] * a[2][1];
    c.a[2][0] = a[0][1] * a[1][2] - a[0][2] * a[1][1];
    c.a[2][1] = a[0][2] * a[1][0] - a[0][0] * a[1][2];
    c.a[2][2] = a[0][0] * a[1][1] - a[0][1] * a[1][0];
    return c;
}

double RowLength(const Mat3d& x, int i) {
    return std::sqrt(x.a[i][0] * x.a[i][0] + x.a[i][1] * x.a[i][1] + x.a[i][2] * x.a[i][2]);
}

// The unit quaternion of a rotation matrix (row-vector convention), w >= 0.
// The column-vector form of the same rotation is the transpose, so the
// usual trace-based formulas are applied to a[j][i].
Quat QuatFromRotation(const Mat3d& r) {
    auto c = [&](int i, int j) { return r.a[j][i]; };  // column-vector element (i, j)
    const double tr = c(0, 0) + c(1, 1) + c(2, 2);
    double x, y, z, w;
    if (tr > 0.0) {
        const double s = std::sqrt(tr + 1.0) * 2.0;  // 4w
        const double inv = 1.0 / s;
        w = 0.25 * s;
        x = (c(2, 1) - c(1, 2)) * inv;
        y = (c(0, 2) - c(2, 0)) * inv;
        z = (c(1, 0) - c(0, 1)) * inv;
    } else if (c(0, 0) > c(1, 1) && c(0, 0) > c(2, 2)) {
        const double s = std::sqrt(std::max(0.0, 1.0 + c(0, 0) - c(1, 1) - c(2, 2))) * 2.0;  // 4x
        w = (c(2, 1) - c(1, 2)) / s;
        x = 0.25 * s;
        y = (c(0, 1) + c(1, 0)) / s;
        z = (c(0, 2) + c(2, 0)) / s;
    } else if (c(1, 1) > c(2, 2)) {
        const double s = std::sqrt(std::max(0.0, 1.0 + c(1, 1) - c(0, 0) - c(2, 2))) * 2.0;  // 4y
        w = (c(0, 2) - c(2, 0)) / s;
        x = (c(0, 1) + c(1, 0)) / s;
        y = 0.25 * s;
        z = (c(1, 2) + c(2, 1)) / s;
    } else {
        const double s = std::sqrt(std::max(0.0, 1.0 + c(2, 2) - c(0, 0) - c(1, 1))) * 2.0;  // 4z
        w = (c(1, 0) - c(0, 1)) / s;
        x = (c(0, 2) + c(2, 0)) / s;
        y = (c(1, 2) + c(2, 1)) / s;
        z = 0.25 * s;
    }
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    if (!(n > 0.0) || !std::isfinite(n)) return Quat();
    // One division: w >= 0 with the sign folded into the factor.
    const double inv = (w < 0.0 ? -1.0 : 1.0) / n;
    return Quat(static_cast<float>(x * inv), static_cast<float>(y * inv),
                static_cast<float>(z * inv), static_cast<float>(w * inv));
}

// One rotation of a cyclic Jacobi sweep, in the plane of axes P and Q (R
// the third axis): it zeroes the entry off[R] between them. d holds the
// diagonal, off[r] the entry off the diagonal in the plane without axis r;
// v gathers the rotations in its columns. False when the rotation is left
// out: its entry is not finite (nothing sensible comes of rotating by it),
// or it is no more than the rounding of the matrix it stands in, which is
// diagonal to within that rounding there: the entry no longer changes either
// diagonal entry beside it in double precision, or its square is at most
// noise times the product of those two.
template <int P, int Q, int R>
bool JacobiRotate(double (&d)[3], double (&off)[3], Mat3d& v, double noise) {
    const double apq = off[R];
    const double g = 100.0 * std::fabs(apq);
    if (!std::isfinite(g)) return false;
    if ((std::fabs(d[P]) + g == std::fabs(d[P]) && std::fabs(d[Q]) + g == std::fabs(d[Q])) ||
        apq * apq <= noise * std::fabs(d[P] * d[Q])) {
        off[R] = 0.0;
        return false;
    }
    // The rotation by the smaller angle: t its tangent, c its cosine, from
    // theta = (aqq - app) / (2 apq) without dividing by apq. Where the angle
    // is tiny, t = apq / delta and c = 1 - t^2 / 2 are those values to
    // within a part in 1e16 (the terms left out are t^2 and t^4 times them).
    const double delta = d[Q] - d[P];
    double t, c;
    if (std::fabs(apq) < 1e-8 * std::fabs(delta)) {
        t = apq / delta;
        c = 1.0 - 0.5 * t * t;
    } else {
        const double root = std::sqrt(delta * delta + 4.0 * apq * apq);
        t = 2.0 * apq / (delta >= 0.0 ? delta + root : delta - root);
        c = 1.0 / std::sqrt(t * t + 1.0);
    }
    const double sn = t * c;
    d[P] -= t * apq;
    d[Q] += t * apq;
    off[R] = 0.0;
    // The entries between R and P (off[Q]) and between R and Q (off[P]).
    const double arp = off[Q], arq = off[P];
    off[Q] = c * arp - sn * arq;
    off[P] = sn * arp + c * arq;
    for (int k = 0; k < 3; ++k) {
        const double vkp = v.a[k][P], vkq = v.a[k][Q];
        v.a[k][P] = c * vkp - sn * vkq;
        v.a[k][Q] = sn * vkp + c * vkq;
    }
    return true;
}

// Cyclic Jacobi eigen-decomposition of a symmetric matrix given by its
// diagonal d and its entries off the diagonal off[r] (in the plane without
// axis r): s = v * diag(e) * Transpose(v), eigenvectors in the columns of
// v, each eigenvalue on the axis it starts from (a diagonal matrix keeps its
// order and gives v = identity). noise: as JacobiRotate takes it. The
// sweeps end when a sweep rotates nothing, or after a fixed number of them.
// False when it rotated nothing (v is the identity).
bool JacobiEigen(double (&d)[3], double (&off)[3], double noise, Mat3d* v, double e[3]) {
    *v = Identity3d();
    bool any = false;
    for (int sweep = 0; sweep < 50; ++sweep) {
        bool rotated = JacobiRotate<0, 1, 2>(d, off, *v, noise);
        rotated = JacobiRotate<0, 2, 1>(d, off, *v, noise) || rotated;
        rotated = JacobiRotate<1, 2, 0>(d, off, *v, noise) || rotated;
        if (!rotated) break;
        any = true;
    }
    for (int i = 0; i < 3; ++i) e[i] = d[i];
    return any;
}

// Completes the orthonormal rows of w where known[i] is false so that w is
// a rotation (determinant +1).
void CompleteRotation(Mat3d* w, const bool known[3]) {
    int nKnown = 0;
    for (int i = 0; i < 3; ++i) nKnown += known[i] ? 1 : 0;
    if (nKnown == 0) {
        *w = Identity3d();
        return;
    }
    for (int i = 0; i < 3; ++i) {
        if (known[i]) continue;
        // Gram-Schmidt of the unit axis least aligned with the rows so far.
        double best[3] = {0, 0, 0};
        double bestLen = -1.0;
        for (int axis = 0; axis < 3; ++axis) {
            double c[3] = {0, 0, 0};
            c[axis] = 1.0;
            for (int j = 0; j < 3; ++j) {
                if (!known[j] && j >= i) continue;
                const double dp = c[0] * w->a[j][0] + c[1] * w->a[j][1] + c[2] * w->a[j][2];
                for (int k = 0; k < 3; ++k) c[k] -= dp * w->a[j][k];
            }
            const double len = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
            if (len > bestLen) {
                bestLen = len;
                for (int k = 0; k < 3; ++k) best[k] = c[k] / len;
            }
        }
        for (int k = 0; k < 3; ++k) w->a[i][k] = best[k];
    }
    if (Det(*w) < 0.0) {
        for (int i = 0; i < 3; ++i) {
            if (!known[i]) {
                for (int k = 0; k < 3; ++k) w->a[i][k] = -w->a[i][k];
                break;
            }
        }
    }
}

}  // namespace

const Point3 Point3::Origin(0.0f, 0.0f, 0.0f);

float Point3::Length() const {
    return std::sqrt(LengthSquared());
}

Point3 Point3::Normalize() const {
    const float len = Length();
    if (!(len > 0.0f)) return Point3(0.0f, 0.0f, 0.0f);
    return {x / len, y / len, z / len};
}

float DotProd(const Point3& a, const Point3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Point3 CrossProd(const Point3& a, const Point3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// ---- AngAxis and Quat ----

AngAxis::AngAxis(const Quat& qin) {
    Quat q = qin;
    q.Normalize();
    const float s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    if (s < 1e-12f) {
        axis = Point3(0.0f, 0.0f, 1.0f);
        angle = 0.0f;
        return;
    }
    axis = Point3(q.x / s, q.y / s, q.z / s);
    angle = 2.0f * std::atan2(s, q.w);
}

Quat::Quat(const AngAxis& aa) {
    const Point3 n = aa.axis.Normalize();
    if (n.LengthSquared() == 0.0f) return;  // no axis: the identity
    const float h = 0.5f * aa.angle;
    const float s = std::sin(h);
    x = n.x * s;
    y = n.y * s;
    z = n.z * s;
    w = std::cos(h);
}

Quat::Quat(const Matrix3& m) {
    Mat3d r = FromMatrix3(m);
    for (int i = 0; i < 3; ++i) {
        const double len = RowLength(r, i);
        if (len > 0.0)
            for (double& v : r.a[i]) v /= len;
    }
    // A mirrored matrix has no rotation of its own; its negation has.
    if (Det(r) < 0.0)
        for (auto& row : r.a)
            for (double& v : row) v = -v;
    *this = QuatFromRotation(r);
}

Quat Quat::operator*(const Quat& b) const {
    // Applying this first and b second is the Hamilton product b * this.
    const Quat& a = *this;
    return {b.w * a.x + a.w * b.x + (b.y * a.z - b.z * a.y),
            b.w * a.y + a.w * b.y + (b.z * a.x - b.x * a.z),
            b.w * a.z + a.w * b.z + (b.x * a.y - b.y * a.x),
            b.w * a.w - (b.x * a.x + b.y * a.y + b.z * a.z)};
}

void Quat::Normalize() {
    const float n = std::sqrt(x * x + y * y + z * z + w * w);
    if (!(n > 0.0f) || !std::isfinite(n)) {
        Identity();
        return;
    }
    x /= n;
    y /= n;
    z /= n;
    w /= n;
}

Quat Quat::Inverse() const {
    const float n2 = x * x + y * y + z * z + w * w;
    if (!(n2 > 0.0f) || !std::isfinite(n2)) return Quat();
    return {-x / n2, -y / n2, -z / n2, w / n2};
}

// ---- Matrix3 ----

namespace {
// Writes a row without touching the flags; the caller sets them.
void SetRowValues(Matrix3& mat, int i, const Point3& p) {
    mat.m[i][0] = p.x;
    mat.m[i][1] = p.y;
    mat.m[i][2] = p.z;
}
}  // namespace

Matrix3::Matrix3() {
    IdentityMatrix();
}

Matrix3::Matrix3(const Point3& row0, const Point3& row1, const Point3& row2, const Point3& row3)
    : flags(0) {
    SetRowValues(*this, 0, row0);
    SetRowValues(*this, 1, row1);
    SetRowValues(*this, 2, row2);
    SetRowValues(*this, 3, row3);
}

void Matrix3::SetRow(int i, const Point3& p) {
    if (i < 0 || i > 3) return;
    m[i][0] = p.x;
    m[i][1] = p.y;
    m[i][2] = p.z;
    flags &= i == 3 ? ~POS_IDENT : ~(ROT_IDENT | SCL_IDENT);
}

void Matrix3::SetTrans(const Point3& p) {
    SetRow(3, p);
}

void Matrix3::IdentityMatrix() {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = (i == j) ? 1.0f : 0.0f;
    flags = MAT_IDENT;
}

void Matrix3::Zero() {
    for (auto& row : m)
        for (float& v : row) v = 0.0f;
    flags = 0;
}

void Matrix3::NoTrans() {
    m[3][0] = m[3][1] = m[3][2] = 0.0f;
    flags |= POS_IDENT;
}

void Matrix3::NoRot() {
    // The stretch of each axis stays on that axis; a mirrored matrix keeps
    // its mirroring as a negative scale on every axis.
    const Mat3d r = FromMatrix3(*this);
    const double sign = Det(r) < 0.0 ? -1.0 : 1.0;
    for (int i = 0; i < 3; ++i) {
        const float len = static_cast<float>(sign * RowLength(r, i));
        for (int j = 0; j < 3; ++j) m[i][j] = (i == j) ? len : 0.0f;
    }
    flags |= ROT_IDENT;
}

void Matrix3::NoScale() {
    for (int i = 0; i < 3; ++i) SetRowValues(*this, i, GetRow(i).Normalize());
    flags |= SCL_IDENT;
}

void Matrix3::SetRotate(const Quat& qin) {
    Quat q = qin;
    q.Normalize();
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    IdentityMatrix();
    SetRowValues(*this, 0,
                 {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + z * w), 2.0f * (x * z - y * w)});
    SetRowValues(*this, 1,
                 {2.0f * (x * y - z * w), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + x * w)});
    SetRowValues(*this, 2,
                 {2.0f * (x * z + y * w), 2.0f * (y * z - x * w), 1.0f - 2.0f * (x * x + y * y)});
    flags = POS_IDENT | SCL_IDENT;
}

void Matrix3::SetAngleAxis(const Point3& axis, float angle) {
    SetRotate(Quat(AngAxis(axis, angle)));
}

void Matrix3::SetScale(const Point3& s) {
    IdentityMatrix();
    m[0][0] = s.x;
    m[1][1] = s.y;
    m[2][2] = s.z;
    flags = POS_IDENT | ROT_IDENT;
}

void Matrix3::SetTranslate(const Point3& p) {
    IdentityMatrix();
    SetRowValues(*this, 3, p);
    flags = ROT_IDENT | SCL_IDENT;
}

void Matrix3::SetRotateX(float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    IdentityMatrix();
    SetRowValues(*this, 1, {0.0f, c, s});
    SetRowValues(*this, 2, {0.0f, -s, c});
    flags = POS_IDENT | SCL_IDENT;
}

void Matrix3::SetRotateY(float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    IdentityMatrix();
    SetRowValues(*this, 0, {c, 0.0f, -s});
    SetRowValues(*this, 2, {s, 0.0f, c});
    flags = POS_IDENT | SCL_IDENT;
}

void Matrix3::SetRotateZ(float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    IdentityMatrix();
    SetRowValues(*this, 0, {c, s, 0.0f});
    SetRowValues(*this, 1, {-s, c, 0.0f});
    flags = POS_IDENT | SCL_IDENT;
}

void Matrix3::PreRotateX(float angle) {
    *this = RotateXMatrix(angle) * *this;
}
void Matrix3::PreRotateY(float angle) {
    *this = RotateYMatrix(angle) * *this;
}
void Matrix3::PreRotateZ(float angle) {
    *this = RotateZMatrix(angle) * *this;
}
void Matrix3::RotateX(float angle) {
    *this *= RotateXMatrix(angle);
}
void Matrix3::RotateY(float angle) {
    *this *= RotateYMatrix(angle);
}
void Matrix3::RotateZ(float angle) {
    *this *= RotateZMatrix(angle);
}

void Matrix3::PreTranslate(const Point3& p) {
    *this = TransMatrix(p) * *this;
}

void Matrix3::Translate(const Point3& p) {
    m[3][0] += p.x;
    m[3][1] += p.y;
    m[3][2] += p.z;
    flags &= ~POS_IDENT;
}

void Matrix3::Scale(const Point3& s, bool trans) {
    const int last = trans ? 4 : 3;
    for (int i = 0; i < last; ++i) {
        m[i][0] *= s.x;
        m[i][1] *= s.y;
        m[i][2] *= s.z;
    }
    flags &= ~SCL_IDENT;
}

Matrix3 Matrix3::operator*(const Matrix3& b) const {
    // Written out: the product runs several times per bone and frame.
    Matrix3 r(*this);
    const float(&x)[4][3] = m;
    const float(&y)[4][3] = b.m;
    for (int i = 0; i < 4; ++i) {
        const float x0 = x[i][0], x1 = x[i][1], x2 = x[i][2];
        r.m[i][0] = x0 * y[0][0] + x1 * y[1][0] + x2 * y[2][0];
        r.m[i][1] = x0 * y[0][1] + x1 * y[1][1] + x2 * y[2][1];
        r.m[i][2] = x0 * y[0][2] + x1 * y[1][2] + x2 * y[2][2];
    }
    r.m[3][0] += y[3][0];
    r.m[3][1] += y[3][1];
    r.m[3][2] += y[3][2];
    // A part is identity only if it is in both factors: rotations and
    // scales mix, and the translation is this one's moved by b plus b's.
    r.flags = flags & b.flags;
    return r;
}

Matrix3& Matrix3::operator*=(const Matrix3& b) {
    *this = *this * b;
    return *this;
}

bool Matrix3::operator==(const Matrix3& b) const {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j)
            if (m[i][j] != b.m[i][j]) return false;
    return true;
}

bool Matrix3::Equals(const Matrix3& b, float epsilon) const {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j)
            if (!(std::fabs(m[i][j] - b.m[i][j]) <= epsilon)) return false;
    return true;
}

float Matrix3::Determinant() const {
    return static_cast<float>(Det(FromMatrix3(*this)));
}

Matrix3 Inverse(const Matrix3& mat) {
    // Transpose(Cofactor(a)) / Det(a) with the singularity test, written
    // out once: the inverse runs several times per bone and frame.
    const Mat3d a = FromMatrix3(mat);
    const Mat3d c = Cofactor(a);
    // Det(a), by the first row's cofactors (the same products and sums).
    const double d = a.a[0][0] * c.a[0][0] + a.a[0][1] * c.a[0][1] + a.a[0][2] * c.a[0][2];
    // Too close to linearly dependent rows to invert: |d| <= 1e-12 * (the
    // product of the row lengths), on squares (no square roots).
    auto lengthSq = [&](int i) {
        return a.a[i][0] * a.a[i][0] + a.a[i][1] * a.a[i][1] + a.a[i][2] * a.a[i][2];
    };
    const double volSq = lengthSq(0) * lengthSq(1) * lengthSq(2);
    if (!std::isfinite(d) || volSq == 0.0 || d * d <= 1e-24 * volSq) return Matrix3();
    // inv[i][j] = c[j][i] / d, in double precision (one division: the
    // rounding to float hides the difference of a product by 1 / d).
    const double invD = 1.0 / d;
    double inv[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) inv[i][j] = c.a[j][i] * invD;
    Matrix3 r(mat);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = static_cast<float>(inv[i][j]);
    // p * M = p * A + t, so the inverse is q * Inv(A) - t * Inv(A).
    for (int j = 0; j < 3; ++j) {
        const double v = -(static_cast<double>(mat.m[3][0]) * inv[0][j] +
                           static_cast<double>(mat.m[3][1]) * inv[1][j] +
                           static_cast<double>(mat.m[3][2]) * inv[2][j]);
        r.m[3][j] = static_cast<float>(v);
    }
    // Inverting keeps each identity part identity and each other part not
    // (the copy of mat kept its flags).
    return r;
}

Point3 operator*(const Point3& p, const Matrix3& m) {
    return {p.x * m.m[0][0] + p.y * m.m[1][0] + p.z * m.m[2][0] + m.m[3][0],
            p.x * m.m[0][1] + p.y * m.m[1][1] + p.z * m.m[2][1] + m.m[3][1],
            p.x * m.m[0][2] + p.y * m.m[1][2] + p.z * m.m[2][2] + m.m[3][2]};
}

Point3 VectorTransform(const Matrix3& m, const Point3& v) {
    return {v.x * m.m[0][0] + v.y * m.m[1][0] + v.z * m.m[2][0],
            v.x * m.m[0][1] + v.y * m.m[1][1] + v.z * m.m[2][1],
            v.x * m.m[0][2] + v.y * m.m[1][2] + v.z * m.m[2][2]};
}

Matrix3 RotateXMatrix(float angle) {
    Matrix3 r;
    r.SetRotateX(angle);
    return r;
}

Matrix3 RotateYMatrix(float angle) {
    Matrix3 r;
    r.SetRotateY(angle);
    return r;
}

Matrix3 RotateZMatrix(float angle) {
    Matrix3 r;
    r.SetRotateZ(angle);
    return r;
}

Matrix3 TransMatrix(const Point3& p) {
    Matrix3 r;
    r.SetTranslate(p);
    return r;
}

Matrix3 ScaleMatrix(const Point3& s) {
    Matrix3 r;
    r.SetScale(s);
    return r;
}

// ---- Box3 ----

namespace {
constexpr float kBoxLarge = 1e30f;
}

Box3::Box3() {
    Init();
}

Box3::Box3(const Point3& a, const Point3& b)
    : pmin(std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)),
      pmax(std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)) {}

void Box3::Init() {
    pmin = Point3(kBoxLarge, kBoxLarge, kBoxLarge);
    pmax = Point3(-kBoxLarge, -kBoxLarge, -kBoxLarge);
}

bool Box3::IsEmpty() const {
    return pmin.x > pmax.x || pmin.y > pmax.y || pmin.z > pmax.z;
}

Box3& Box3::operator+=(const Point3& p) {
    pmin.x = std::min(pmin.x, p.x);
    pmin.y = std::min(pmin.y, p.y);
    pmin.z = std::min(pmin.z, p.z);
    pmax.x = std::max(pmax.x, p.x);
    pmax.y = std::max(pmax.y, p.y);
    pmax.z = std::max(pmax.z, p.z);
    return *this;
}

Box3& Box3::operator+=(const Box3& b) {
    if (b.IsEmpty()) return *this;
    *this += b.pmin;
    *this += b.pmax;
    return *this;
}

Point3 Box3::Center() const {
    if (IsEmpty()) return Point3::Origin;
    return (pmin + pmax) * 0.5f;
}

Point3 Box3::Width() const {
    if (IsEmpty()) return Point3::Origin;
    return pmax - pmin;
}

Box3 Box3::operator*(const Matrix3& m) const {
    Box3 r;
    if (IsEmpty()) return r;
    for (int c = 0; c < 8; ++c) {
        const Point3 corner((c & 1) ? pmax.x : pmin.x, (c & 2) ? pmax.y : pmin.y,
                            (c & 4) ? pmax.z : pmin.z);
        r += corner * m;
    }
    return r;
}

// ---- decomp_affine ----

void decomp_affine(Matrix3 A, AffineParts* parts) {
    if (parts == nullptr) return;
    parts->t = A.GetTrans();

    Mat3d m = FromMatrix3(A);
    bool finite = true;
    for (const auto& row : m.a)
        for (double v : row) finite = finite && std::isfinite(v);
    if (!finite) {
        // Nothing sensible can come out of infinities or NaNs.
        parts->q = Quat();
        parts->u = Quat();
        parts->k = Point3(0.0f, 0.0f, 0.0f);
        parts->f = 1.0f;
        return;
    }

    const double det = Det(m);
    parts->f = det < 0.0 ? -1.0f : 1.0f;
    if (parts->f < 0.0f)
        for (auto& row : m.a)
            for (double& v : row) v = -v;

    // m = S * Q with Q a rotation and S symmetric positive semi-definite:
    // S * S = m * m^T = V diag(k * k) V^T, the eigenvectors of m's Gram
    // matrix (the dot products of its rows) in the columns of V, and
    // V^T m = diag(k) V^T Q. So row i of V^T m has length k_i, and row i of
    // W = V^T Q is that row made unit wherever k_i is not zero; Q = V W.
    const auto& a = m.a;
    auto dot = [&](int i, int j) {
        return a[i][0] * a[j][0] + a[i][1] * a[j][1] + a[i][2] * a[j][2];
    };
    double gram[3] = {dot(0, 0), dot(1, 1), dot(2, 2)};
    double off[3] = {dot(1, 2), dot(0, 2), dot(0, 1)};
    // Too close to linearly dependent rows to invert, as Inverse judges it:
    // |det| <= 1e-12 * (the product of the row lengths), on squares.
    const double volSq = gram[0] * gram[1] * gram[2];
    const bool singular = volSq == 0.0 || det * det <= 1e-24 * volSq;
    // The rows are single precision, and a few float products leave rows
    // that were orthogonal a cosine of some units of its epsilon apart
    // (2^-23). Where the cosine is at most 2^-21, the dot product of two rows
    // is that rounding, not a stretch: it is left out, which changes S by at
    // most 2^-22 of its size, as much as those products did. (Turned into
    // the stretch's axes, rounding would make a stretch rotation of noise.)
    // Q stays the orthogonal factor to double precision: W is made
    // orthogonal below.
    constexpr double kFloatOrthogonal = 0x1p-42;  // that cosine, squared
    Mat3d v{};
    double e[3];
    // Most often the rows are orthogonal already (no rotation, V = I).
    const bool rotated = JacobiEigen(gram, off, kFloatOrthogonal, &v, e);
    Mat3d vtm = m;
    if (rotated)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                vtm.a[i][j] = v.a[0][i] * a[0][j] + v.a[1][i] * a[1][j] + v.a[2][i] * a[2][j];
    Mat3d w{};
    if (!singular) {
        // The lengths of the rows of V^T m, rather than the square roots of
        // the eigenvalues: a small stretch factor keeps its own precision
        // instead of the largest one's.
        Mat3d unit{};
        for (int i = 0; i < 3; ++i) {
            e[i] = RowLength(vtm, i);
            const double inv = 1.0 / e[i];
            for (int j = 0; j < 3; ++j) unit.a[i][j] = vtm.a[i][j] * inv;
        }
        // Unit rows orthogonal to within the cosines c left out above: their
        // orthogonal factor is (I - C / 2 + O(c^2)) times them, C the matrix
        // of those cosines, to within a part in 1e12 of a unit.
        const auto& n = unit.a;
        auto cosine = [&](int i, int j) {
            return n[i][0] * n[j][0] + n[i][1] * n[j][1] + n[i][2] * n[j][2];
        };
        const double c01 = 0.5 * cosine(0, 1), c02 = 0.5 * cosine(0, 2), c12 = 0.5 * cosine(1, 2);
        for (int j = 0; j < 3; ++j) {
            w.a[0][j] = n[0][j] - c01 * n[1][j] - c02 * n[2][j];
            w.a[1][j] = n[1][j] - c01 * n[0][j] - c12 * n[2][j];
            w.a[2][j] = n[2][j] - c02 * n[0][j] - c12 * n[1][j];
        }
    } else {
        // S is the square root of m * m^T. The rows of V^T Q for non-zero k
        // follow from m; the others complete a rotation, along which S
        // stretches by zero anyway.
        bool known[3];
        double maxE = std::max({e[0], e[1], e[2], 0.0});
        for (int i = 0; i < 3; ++i) {
            e[i] = e[i] > 1e-12 * maxE && e[i] > 0.0 ? std::sqrt(e[i]) : 0.0;
            known[i] = e[i] > 0.0;
            for (int j = 0; j < 3; ++j) w.a[i][j] = known[i] ? vtm.a[i][j] / e[i] : 0.0;
        }
        // Re-orthonormalise the known rows in order.
        for (int i = 0; i < 3; ++i) {
            if (!known[i]) continue;
            for (int j = 0; j < i; ++j) {
                if (!known[j]) continue;
                const double dp =
                    w.a[i][0] * w.a[j][0] + w.a[i][1] * w.a[j][1] + w.a[i][2] * w.a[j][2];
                for (int k = 0; k < 3; ++k) w.a[i][k] -= dp * w.a[j][k];
            }
            const double len = RowLength(w, i);
            if (len > 0.0)
                for (double& val : w.a[i]) val /= len;
            else
                known[i] = false;
        }
        CompleteRotation(&w, known);
    }
    const Mat3d q = rotated ? Mul(v, w) : w;

    // S = V diag(k) V^T = Inv(U) diag(k) U with U = V^T. The Jacobi sweeps
    // only apply rotations, so U is proper; should rounding say otherwise,
    // flipping one eigenvector keeps S and makes it a rotation.
    parts->q = QuatFromRotation(q);
    if (rotated) {
        Mat3d u = Transpose(v);
        if (Det(u) < 0.0)
            for (double& val : u.a[2]) val = -val;
        parts->u = QuatFromRotation(u);
    } else {
        parts->u = Quat();
    }
    parts->k =
        Point3(static_cast<float>(std::max(e[0], 0.0)), static_cast<float>(std::max(e[1], 0.0)),
               static_cast<float>(std::max(e[2], 0.0)));
}
