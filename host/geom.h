// The host's geometry values: Point3, Quat, AngAxis, Matrix3, Box3 and the
// affine decomposition. Implemented by libsimhost.so (sim/host).
//
// Conventions, fixed once for all of them:
// - Matrix3 holds four rows of three floats and is used with row vectors:
//   p' = p * M. Rows 0 to 2 are the transformed x, y and z axes, row 3 the
//   translation. A * B applies A first, then B.
// - Rotation sense: a positive angle turns counter-clockwise about its axis
//   when looking down the axis towards the origin (right-handed). For
//   AngAxis(z, +90 degrees), the x axis goes to the y axis.
// - Quat(x, y, z, w) with w the scalar part; Quat(AngAxis(a, t)) is
//   (a sin(t/2), cos(t/2)). Matrix3::SetRotate(q) turns points the way q
//   does, and Quat(M) gives that q back (with w >= 0).
// - Quat products follow matrix products: a * b applies a first, then b, so
//   SetRotate(a * b) equals SetRotate(a) * SetRotate(b).
#pragma once

#include "host/win32.h"

class Quat;
class AngAxis;
class Matrix3;

class Point3 {
  public:
    float x = 0.0f, y = 0.0f, z = 0.0f;

    constexpr Point3() = default;
    constexpr Point3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

    Point3 operator+(const Point3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    Point3 operator-(const Point3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    Point3 operator-() const { return {-x, -y, -z}; }
    Point3 operator*(float s) const { return {x * s, y * s, z * s}; }
    Point3 operator/(float s) const { return {x / s, y / s, z / s}; }
    Point3& operator+=(const Point3& o) {
        x += o.x;
        y += o.y;
        z += o.z;
        return *this;
    }
    Point3& operator-=(const Point3& o) {
        x -= o.x;
        y -= o.y;
        z -= o.z;
        return *this;
    }
    Point3& operator*=(float s) {
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }
    bool operator==(const Point3& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(const Point3& o) const { return !(*this == o); }

    float Length() const;
    float LengthSquared() const { return x * x + y * y + z * z; }
    // The unit vector in this direction; the zero vector stays zero.
    Point3 Normalize() const;

    static const Point3 Origin;
};

inline Point3 operator*(float s, const Point3& p) {
    return p * s;
}
float DotProd(const Point3& a, const Point3& b);
Point3 CrossProd(const Point3& a, const Point3& b);

class AngAxis {
  public:
    Point3 axis{0.0f, 0.0f, 1.0f};
    float angle = 0.0f;  // radians

    AngAxis() = default;
    AngAxis(const Point3& axis_, float angle_) : axis(axis_), angle(angle_) {}
    // Axis and angle of a unit quaternion, angle in [0, pi] for w >= 0.
    explicit AngAxis(const Quat& q);
};

class Quat {
  public:
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;

    constexpr Quat() = default;
    constexpr Quat(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
    explicit Quat(const AngAxis& aa);
    // The rotation of M's axes with the scale taken out first.
    explicit Quat(const Matrix3& m);

    // Composition: (a * b) applies a first, then b.
    Quat operator*(const Quat& b) const;
    bool operator==(const Quat& o) const { return x == o.x && y == o.y && z == o.z && w == o.w; }
    bool operator!=(const Quat& o) const { return !(*this == o); }

    void Normalize();  // unit length; a zero quaternion becomes the identity
    Quat Conjugate() const { return {-x, -y, -z, w}; }
    Quat Inverse() const;
    void Identity() {
        x = y = z = 0.0f;
        w = 1.0f;
    }
    bool IsIdentity() const { return x == 0.0f && y == 0.0f && z == 0.0f && w == 1.0f; }
};

// Identity flags kept by Matrix3. They are set by the operations that make
// a part identity and cleared by every operation that may change that part.
// They follow the operations, never the values: a matrix whose rows were
// written with identity values (SetRow, the four-row constructor, operator[])
// is not flagged, and a rotation by a zero angle still clears ROT_IDENT.
//   Matrix3(), IdentityMatrix: all set.    Four-row constructor, Zero: none.
//   SetRow(0..2): clears ROT|SCL.          SetRow(3), SetTrans: clears POS.
//   SetRotate*, SetAngleAxis: POS|SCL.     SetScale: POS|ROT.   SetTranslate: ROT|SCL.
//   NoTrans sets POS, NoRot sets ROT, NoScale sets SCL; the others are kept.
//   A * B: the flags both have.            Inverse(M): M's flags.
//   Translate, PreTranslate: clear POS.    Scale: clears SCL.
//   Rotate*, PreRotate*: clear ROT (as the product with a rotation).
constexpr DWORD POS_IDENT = 1;
constexpr DWORD ROT_IDENT = 2;
constexpr DWORD SCL_IDENT = 4;
constexpr DWORD MAT_IDENT = POS_IDENT | ROT_IDENT | SCL_IDENT;

class Matrix3 {
  public:
    // The identity matrix, all identity flags set.
    Matrix3();
    // The given rows, no identity flag.
    Matrix3(const Point3& row0, const Point3& row1, const Point3& row2, const Point3& row3);

    Point3 GetRow(int i) const { return {m[i][0], m[i][1], m[i][2]}; }
    void SetRow(int i, const Point3& p);  // clears the flags of that part
    Point3 GetColumn3(int c) const { return {m[0][c], m[1][c], m[2][c]}; }
    Point3 GetTrans() const { return GetRow(3); }
    void SetTrans(const Point3& p);
    const float* operator[](int i) const { return m[i]; }
    float* operator[](int i) {
        return m[i];
    }  // writing through this clears no flag: call ClearIdentFlag

    DWORD GetIdentFlags() const { return flags; }
    void SetIdentFlags(DWORD f) { flags = f; }
    void ClearIdentFlag(DWORD f) { flags &= ~f; }
    // All three flags set (not a numeric test).
    bool IsIdentity() const { return (flags & MAT_IDENT) == MAT_IDENT; }

    void IdentityMatrix();  // identity values, all flags set
    void Zero();            // all zero, no flag
    void NoTrans();         // translation row to zero
    // Rotation removed, scale kept: rows 0 to 2 become diag(row lengths),
    // negated when the matrix mirrors.
    void NoRot();
    // Removes the scale from rows 0 to 2, leaving rotation (and any mirroring
    // folded into the rotation rows) and translation.
    void NoScale();

    // The Set* operations replace the whole matrix.
    void SetRotate(const Quat& q);
    void SetAngleAxis(const Point3& axis, float angle);
    void SetScale(const Point3& s);
    void SetTranslate(const Point3& p);
    void SetRotateX(float angle);
    void SetRotateY(float angle);
    void SetRotateZ(float angle);

    // M = R * M and M = M * R with R a rotation about the given axis: the
    // Pre forms rotate in the matrix's own space before it, the plain forms
    // after it.
    void PreRotateX(float angle);
    void PreRotateY(float angle);
    void PreRotateZ(float angle);
    void RotateX(float angle);
    void RotateY(float angle);
    void RotateZ(float angle);
    void PreTranslate(const Point3& p);
    void Translate(const Point3& p);
    // M = M * ScaleMatrix(s); with trans false the translation row is kept.
    void Scale(const Point3& s, bool trans = false);

    Matrix3 operator*(const Matrix3& b) const;  // this first, then b
    Matrix3& operator*=(const Matrix3& b);      // this = this * b
    bool operator==(const Matrix3& b) const;    // values only
    bool Equals(const Matrix3& b, float epsilon = 1e-6f) const;

    float Determinant() const;  // of rows 0 to 2

    float m[4][3];
    DWORD flags;
};

Matrix3 Inverse(const Matrix3& m);                          // a singular matrix gives the identity
Point3 operator*(const Point3& p, const Matrix3& m);        // p transformed, with translation
Point3 VectorTransform(const Matrix3& m, const Point3& v);  // without translation
Matrix3 RotateXMatrix(float angle);
Matrix3 RotateYMatrix(float angle);
Matrix3 RotateZMatrix(float angle);
Matrix3 TransMatrix(const Point3& p);
Matrix3 ScaleMatrix(const Point3& s);

// An axis-aligned box. A new box is empty; Init makes it empty again.
class Box3 {
  public:
    Point3 pmin, pmax;

    Box3();
    Box3(const Point3& a, const Point3& b);  // the box spanned by two corners
    void Init();
    bool IsEmpty() const;
    Box3& operator+=(const Point3& p);
    Box3& operator+=(const Box3& b);  // union; an empty box adds nothing
    Point3 Min() const { return pmin; }
    Point3 Max() const { return pmax; }
    Point3 Center() const;
    Point3 Width() const;  // pmax - pmin, zero for an empty box
    // The box of this box's eight corners transformed by m.
    Box3 operator*(const Matrix3& m) const;
};

// The parts of an affine transform: M = Inv(U) * K * U * Q * F * T, read in
// the row-vector convention (Inv(U) applies first, T last):
//   t: translation;
//   q: the essential rotation;
//   u: the stretch rotation: K is applied along the axes of u;
//   k: the stretch factors, all positive;
//   f: the determinant's sign, +1 or -1 (F = f * identity).
// So rows 0 to 2 of M equal Inv(U) * diag(k) * U * Q * f with U and Q the
// rotation matrices of u and q.
struct AffineParts {
    Point3 t;
    Quat q;
    Quat u;
    Point3 k;
    float f = 1.0f;
};

// Polar decomposition of an affine transform; writes every field of *parts
// (nothing for a null pointer). A singular matrix gives zero stretch along
// its missing directions and f = +1; a matrix with infinities or NaNs gives
// identity rotations, zero stretch and f = +1. q and u have w >= 0.
void decomp_affine(Matrix3 A, AffineParts* parts);
