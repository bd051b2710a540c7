// Geometry values of the host stand-in: rotation sense and conversions,
// matrix products and inverses, identity flags, boxes and the polar
// decomposition.
#include "host/geom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/common/tolerances.h"

namespace {

using dvtest::kChainNoise;
using dvtest::kFloatNoise;
constexpr float kPi = 3.14159265358979f;
// Turns degrees into the radians the rotation calls take: 90 * kDeg is about 1.5708.
constexpr float kDeg = kPi / 180.0f;

// Prints the three rotation and scale rows, then the translation row. std::to_string gives six
// decimals, so two matrices that differ by less than about 1e-6 can look the same in a failure
// message.
std::string Str(const Matrix3& m) {
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += "(" + std::to_string(m[i][0]) + ", " + std::to_string(m[i][1]) + ", " +
             std::to_string(m[i][2]) + ") ";
    return s;
}

// Unit-sized values a few products deep: kFloatNoise where a case says no other.
void ExpectMatrixNear(const Matrix3& a, const Matrix3& b, float tol = kFloatNoise) {
    // The trace holds both whole matrices, so a failure on a single element can still be read in
    // context. The strings are built on each call, passing or not.
    SCOPED_TRACE("got " + Str(a) + "\nwant " + Str(b));
    dvtest::ExpectMatrixNear(a, b, tol);
}

void ExpectPointNear(const Point3& a, const Point3& b, float tol = kFloatNoise) {
    dvtest::ExpectPointNear(a, b, tol);
}

void ExpectSameRotation(const Quat& a, const Quat& b, float tol = kFloatNoise) {
    dvtest::ExpectSameRotation(a, b, tol);
}

// SetRotate overwrites the default matrix, so the result is a pure rotation with no translation.
// The tests use it to compare quaternions through what they do to points.
Matrix3 RotationOf(const Quat& q) {
    Matrix3 m;
    m.SetRotate(q);
    return m;
}

// Goes through the four-row constructor, which leaves the identity flags clear even for identity
// values; the flag test below has a row for that.
Matrix3 Rows(Point3 a, Point3 b, Point3 c, Point3 t) {
    return Matrix3(a, b, c, t);
}

}  // namespace

// Three ways to build the same turn must agree: SetAngleAxis, a quaternion made from the angle and
// axis, and the single-axis functions. Points are row vectors, so a point is multiplied from the
// left, as in from * aa.
TEST(GeomRotation, PositiveAnglesTurnCounterClockwiseForRowVectors) {
    struct Case {
        const char* name;
        Point3 axis;
        Point3 from, to;
    };
    // Together the rows fix the handedness: z takes x to y, x takes y to z, y takes z to x. The
    // last row has an axis of length 5, which must turn by the same 90 degrees as the unit axis.
    const Case cases[] = {
        {"z", {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {"x", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"y", {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
        {"unnormalised z", {0, 0, 5}, {1, 0, 0}, {0, 1, 0}},
    };
    const Matrix3 axisMatrix[] = {RotateXMatrix(90 * kDeg), RotateYMatrix(90 * kDeg),
                                  RotateZMatrix(90 * kDeg)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix3 aa;
        aa.SetAngleAxis(c.axis, 90 * kDeg);
        ExpectPointNear(c.from * aa, c.to);
        ExpectPointNear(c.from * RotationOf(Quat(AngAxis(c.axis, 90 * kDeg))), c.to);
        ExpectMatrixNear(aa, RotationOf(Quat(AngAxis(c.axis, 90 * kDeg))));
        // Picks the matrix by the first non-zero component, so the axis must lie along a
        // coordinate axis: (0, 0, 5) gives 2, the z matrix.
        const int idx = c.axis.x != 0 ? 0 : (c.axis.y != 0 ? 1 : 2);
        ExpectMatrixNear(axisMatrix[idx], aa);
    }
}

// For 90 degrees the parts are sin 45 and cos 45, both sqrt(0.5), about 0.7071. The axis has
// length 2, so without normalising it z would come out as about 1.4142.
TEST(GeomRotation, QuatOfAngAxisHasHalfAngleComponents) {
    const Quat q(AngAxis(Point3(0, 0, 2), 90 * kDeg));
    EXPECT_NEAR(q.x, 0.0f, kFloatNoise);
    EXPECT_NEAR(q.y, 0.0f, kFloatNoise);
    EXPECT_NEAR(q.z, std::sqrt(0.5f), kFloatNoise);
    EXPECT_NEAR(q.w, std::sqrt(0.5f), kFloatNoise);
    // A zero axis names no direction to turn about, so the result is the identity whatever the
    // angle.
    EXPECT_TRUE(Quat(AngAxis(Point3(0, 0, 0), 1.0f)).IsIdentity());
}

// Goes from axis and angle to a quaternion and back, then from the quaternion to a matrix and
// back. The angles include both ends of the range, 0 and 180 degrees, and 179 just short of the
// upper end.
TEST(GeomRotation, QuatAngAxisMatrixRoundTrips) {
    struct Case {
        Point3 axis;
        float angleDeg;
    };
    const Case cases[] = {
        {{0, 0, 1}, 0},  {{1, 0, 0}, 30},      {{0, 1, 0}, 120},
        {{1, 2, 3}, 77}, {{-1, 0.5f, 2}, 179}, {{0.3f, -0.7f, 0.2f}, 180},
        {{1, 1, 0}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("axis (" + std::to_string(c.axis.x) + ", " + std::to_string(c.axis.y) + ", " +
                     std::to_string(c.axis.z) + ") angle " + std::to_string(c.angleDeg));
        const Quat q(AngAxis(c.axis, c.angleDeg * kDeg));
        const AngAxis back(q);
        EXPECT_NEAR(back.angle, c.angleDeg * kDeg, kChainNoise);
        // A turn by zero has no axis of its own, so the axis is compared only for the other
        // angles. The input axes need not be unit length, hence the Normalize on the expected
        // side.
        if (c.angleDeg != 0) ExpectPointNear(back.axis, c.axis.Normalize());

        const Matrix3 m = RotationOf(q);
        EXPECT_NEAR(m.Determinant(), 1.0f, kFloatNoise);
        const Quat fromM(m);
        // q and -q are the same rotation, so a quaternion taken from a matrix could have either
        // sign. The one with w not negative is required, which makes the result predictable.
        EXPECT_GE(fromM.w, 0.0f);
        ExpectSameRotation(fromM, q);
        // The matrix's own scale and translation do not change its rotation.
        ExpectSameRotation(Quat(ScaleMatrix(Point3(2, 0.5f, 7)) * m * TransMatrix({1, 2, 3})), q);
    }
}

// In a * b the left factor acts first, for quaternions as for matrices, because points are row
// vectors: p * (A * B) equals (p * A) * B. Code that chains rotations depends on both types using
// the same order.
TEST(GeomRotation, QuatProductFollowsMatrixProductOrder) {
    const Quat a(AngAxis(Point3(1, 0, 0), 90 * kDeg));
    const Quat b(AngAxis(Point3(0, 0, 1), 90 * kDeg));
    ExpectMatrixNear(RotationOf(a * b), RotationOf(a) * RotationOf(b));
    ExpectMatrixNear(RotationOf(b * a), RotationOf(b) * RotationOf(a));
    // The two orders differ: a first takes y to z, which b keeps; b first
    // takes y to -x, which a keeps.
    ExpectPointNear(Point3(0, 1, 0) * RotationOf(a * b), Point3(0, 0, 1));
    ExpectPointNear(Point3(0, 1, 0) * RotationOf(b * a), Point3(-1, 0, 0));

    // An oblique axis and an angle of 40 degrees leave no zeros or ones in the matrix to hide a
    // wrong sign, and three factors check that the order holds along a chain.
    const Quat c(AngAxis(Point3(1, -2, 0.5f), 40 * kDeg));
    ExpectMatrixNear(RotationOf(a * b * c), RotationOf(a) * RotationOf(b) * RotationOf(c));
}

TEST(GeomRotation, QuatInverseAndNormalize) {
    // The squared length is 0.25 + 1 + 4 + 9 = 14.25. Inverse has to divide by it: the conjugate
    // alone would give a product with w = 14.25 instead of 1.
    Quat q(0.5f, -1.0f, 2.0f, 3.0f);  // not unit
    const Quat prod = q * q.Inverse();
    EXPECT_NEAR(prod.x, 0.0f, kFloatNoise);
    EXPECT_NEAR(prod.y, 0.0f, kFloatNoise);
    EXPECT_NEAR(prod.z, 0.0f, kFloatNoise);
    EXPECT_NEAR(prod.w, 1.0f, kFloatNoise);
    q.Normalize();
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, kFloatNoise);
    // A zero quaternion has no length to divide by. Normalize and Inverse both answer with the
    // identity, so no NaN spreads from it.
    Quat zero(0, 0, 0, 0);
    zero.Normalize();
    EXPECT_TRUE(zero.IsIdentity());
    EXPECT_TRUE(Quat(0, 0, 0, 0).Inverse().IsIdentity());
}

// Row 0 of a * b is 1 * (0, 1, 0) + 2 * (-1, 0, 0) = (-2, 1, 0). Its translation is a's (1, 1, 1)
// taken through b: (-1, 1, 1) + (5, 0, 0) = (4, 1, 1).
TEST(GeomMatrix, ProductAndPointTransformAgainstHandWorkedValues) {
    const Matrix3 a = Rows({1, 2, 0}, {0, 1, 0}, {0, 0, 2}, {1, 1, 1});
    const Matrix3 b = Rows({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {5, 0, 0});
    ExpectMatrixNear(a * b, Rows({-2, 1, 0}, {-1, 0, 0}, {0, 0, 2}, {4, 1, 1}));
    ExpectMatrixNear(b * a, Rows({0, 1, 0}, {-1, -2, 0}, {0, 0, 2}, {6, 11, 1}));

    const Point3 p(1, 2, 3);
    // The rows of a weighted by 1, 2 and 3 add up to (1, 4, 6), and the translation (1, 1, 1)
    // makes it (2, 5, 7). VectorTransform below stops at the first sum.
    ExpectPointNear(p * a, Point3(2, 5, 7));
    ExpectPointNear(p * (a * b), (p * a) * b);
    ExpectPointNear(VectorTransform(a, p), Point3(1, 4, 6));  // no translation
    Matrix3 c = a;
    c *= b;
    // Uses operator== and no tolerance, so the in-place product has to give the same values as the
    // plain one.
    EXPECT_TRUE(c == a * b);
    EXPECT_FLOAT_EQ(a.Determinant(), 2.0f);
    // One mirrored axis makes the determinant negative, which is the sign the decomposition tests
    // further down rely on to find a mirror.
    EXPECT_FLOAT_EQ(ScaleMatrix({1, -1, 1}).Determinant(), -1.0f);
}

TEST(GeomMatrix, InverseUndoesTheTransform) {
    // Scale (2, 4, 5) then move by (2, 4, -10), worked by hand.
    Matrix3 sm = ScaleMatrix({2, 4, 5}) * TransMatrix({2, 4, -10});
    // The scales invert to 1/2, 1/4 and 1/5, and the new translation is the old one negated and
    // scaled by them: (-2/2, -4/4, 10/5) = (-1, -1, 2).
    ExpectMatrixNear(Inverse(sm), Rows({0.5f, 0, 0}, {0, 0.25f, 0}, {0, 0, 0.2f}, {-1, -1, 2}));

    // The second case mirrors and the third shears, so an inverse that merely transposed the
    // rotation or divided by row lengths would fail.
    const Matrix3 cases[] = {
        RotateZMatrix(30 * kDeg) * TransMatrix({1, 2, 3}),
        ScaleMatrix({1, -2, 3}) * RotateXMatrix(-50 * kDeg) * TransMatrix({-4, 0, 9}),
        Rows({1, 0.5f, 0}, {0, 1, 0.3f}, {0.2f, 0, 1}, {3, -1, 2}),  // sheared
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // The product is checked from both sides, and the translation row is part of the
        // comparison.
        ExpectMatrixNear(Inverse(cases[i]) * cases[i], Matrix3());
        ExpectMatrixNear(cases[i] * Inverse(cases[i]), Matrix3());
    }
}

// A matrix with no inverse gives the identity, with its flags set. The inverse of the identity
// looks the same, so a caller who must tell the two apart has to check the determinant first.
TEST(GeomMatrix, SingularInverseIsTheIdentity) {
    // The first has a second row that is twice its first, the other flattens y; both have a
    // determinant of exactly zero.
    const Matrix3 singular[] = {
        Rows({1, 2, 3}, {2, 4, 6}, {0, 0, 1}, {1, 1, 1}),
        ScaleMatrix({1, 0, 1}),
    };
    Matrix3 zero;
    zero.Zero();
    for (const Matrix3& m : {singular[0], singular[1], zero}) {
        SCOPED_TRACE(Str(m));
        const Matrix3 inv = Inverse(m);
        EXPECT_TRUE(inv == Matrix3());
        EXPECT_TRUE(inv.IsIdentity());
    }
}

// A Pre operation multiplies on the left and so acts on a point before the matrix does; a plain
// one multiplies on the right and acts after it. The base has uneven scale, a turn and a move, so
// swapping the two orders changes the result.
TEST(GeomMatrix, PreOperationsApplyBeforeAndPlainOnesAfter) {
    const Matrix3 base =
        ScaleMatrix({1, 2, 3}) * RotateYMatrix(20 * kDeg) * TransMatrix({1, -2, 4});
    const float a = 35 * kDeg;
    const Point3 v(0.5f, -1, 2);
    struct Case {
        const char* name;
        std::function<void(Matrix3&)> op;
        Matrix3 expected;
    };
    const Case cases[] = {
        {"PreRotateX", [&](Matrix3& m) { m.PreRotateX(a); }, RotateXMatrix(a) * base},
        {"PreRotateY", [&](Matrix3& m) { m.PreRotateY(a); }, RotateYMatrix(a) * base},
        {"PreRotateZ", [&](Matrix3& m) { m.PreRotateZ(a); }, RotateZMatrix(a) * base},
        {"RotateX", [&](Matrix3& m) { m.RotateX(a); }, base * RotateXMatrix(a)},
        {"RotateY", [&](Matrix3& m) { m.RotateY(a); }, base * RotateYMatrix(a)},
        {"RotateZ", [&](Matrix3& m) { m.RotateZ(a); }, base * RotateZMatrix(a)},
        {"PreTranslate", [&](Matrix3& m) { m.PreTranslate(v); }, TransMatrix(v) * base},
        {"Translate", [&](Matrix3& m) { m.Translate(v); }, base * TransMatrix(v)},
        {"Scale with trans", [&](Matrix3& m) { m.Scale(v, true); }, base * ScaleMatrix(v)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row works on a fresh copy, because the operations change the matrix in place.
        Matrix3 m = base;
        c.op(m);
        ExpectMatrixNear(m, c.expected);
    }
    // Without trans the scale leaves the translation row alone.
    Matrix3 m = base;
    m.Scale(v);
    Matrix3 want = base * ScaleMatrix(v);
    // The full product also scales the translation row, so the base's own row is put back to get
    // the expected value for the default call.
    want.SetTrans(base.GetTrans());
    ExpectMatrixNear(m, want);
    // A concrete pair: pre-rotation turns before the move, post-rotation after.
    Matrix3 pre = TransMatrix({1, 0, 0}), post = TransMatrix({1, 0, 0});
    pre.PreRotateZ(90 * kDeg);
    post.RotateZ(90 * kDeg);
    // With pre, (1, 0, 0) turns to (0, 1, 0) and then moves to (1, 1, 0). With post it moves to
    // (2, 0, 0) first and then turns to (0, 2, 0).
    ExpectPointNear(Point3(1, 0, 0) * pre, Point3(1, 1, 0));
    ExpectPointNear(Point3(1, 0, 0) * post, Point3(0, 2, 0));
}

// The flags follow the operations, not the values (see host/geom.h).
TEST(GeomMatrix, IdentityFlagsAfterEachOperation) {
    const Point3 p(1, 2, 3);
    // Starts with no flag set, so the rows that use it show that an operation sets flags and does
    // not merely leave old ones standing.
    Matrix3 zero;
    zero.Zero();
    using Op = std::function<void(Matrix3&)>;
    // For rows that check a freshly built matrix. An empty std::function would throw when called,
    // and the loop calls op for every row.
    const Op none = [](Matrix3&) {};
    struct Case {
        const char* name;
        Matrix3 start;
        Op op;
        DWORD flags;
    };
    const Case cases[] = {
        {"default", Matrix3(), none, MAT_IDENT},
        {"rows of identity values", Rows({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}), none, 0},
        {"SetRow 0 with its identity value", Matrix3(),
         [](Matrix3& m) {
             // The value is unchanged, yet the rotation and scale flags both drop: the upper three
             // rows hold the two mixed together, so a write there may spoil either.
             m.SetRow(0, {1, 0, 0});
         },
         POS_IDENT},
        {"SetRow 2", Matrix3(),
         [](Matrix3& m) {
             m.SetRow(2, {0, 0, 3});
         },
         POS_IDENT},
        {"SetRow 3", Matrix3(),
         [](Matrix3& m) {
             // Row 3 is the translation, so the position flag alone is lost.
             m.SetRow(3, {0, 0, 0});
         },
         ROT_IDENT | SCL_IDENT},
        {"SetTrans", Matrix3(), [&](Matrix3& m) { m.SetTrans(p); }, ROT_IDENT | SCL_IDENT},
        {"identity * identity", Matrix3(), [](Matrix3& m) { m = m * Matrix3(); }, MAT_IDENT},
        {"Zero", Matrix3(), [](Matrix3& m) { m.Zero(); }, 0},
        {"IdentityMatrix", zero, [](Matrix3& m) { m.IdentityMatrix(); }, MAT_IDENT},
        {"SetRotateZ by zero", zero, [](Matrix3& m) { m.SetRotateZ(0); }, POS_IDENT | SCL_IDENT},
        {"SetRotate", TransMatrix(p), [](Matrix3& m) { m.SetRotate(Quat(0, 0, 1, 1)); },
         POS_IDENT | SCL_IDENT},
        {"SetAngleAxis", ScaleMatrix(p),
         [](Matrix3& m) {
             m.SetAngleAxis({1, 0, 0}, 1);
         },
         POS_IDENT | SCL_IDENT},
        {"SetScale", zero, [&](Matrix3& m) { m.SetScale(p); }, POS_IDENT | ROT_IDENT},
        {"SetTranslate", RotateXMatrix(1), [&](Matrix3& m) { m.SetTranslate(p); },
         ROT_IDENT | SCL_IDENT},
        {"rotation * translation", RotateZMatrix(1), [&](Matrix3& m) { m *= TransMatrix(p); },
         SCL_IDENT},
        {"scale * rotation", ScaleMatrix(p), [](Matrix3& m) { m *= RotateZMatrix(1); }, POS_IDENT},
        {"NoTrans", TransMatrix(p), [](Matrix3& m) { m.NoTrans(); }, MAT_IDENT},
        {"NoRot", RotateYMatrix(1), [](Matrix3& m) { m.NoRot(); }, MAT_IDENT},
        {"NoScale", ScaleMatrix(p), [](Matrix3& m) { m.NoScale(); }, MAT_IDENT},
        {"NoScale keeps the rotation flag", ScaleMatrix(p) * RotateXMatrix(1),
         [](Matrix3& m) { m.NoScale(); }, POS_IDENT | SCL_IDENT},
        {"Translate", Matrix3(), [&](Matrix3& m) { m.Translate(p); }, ROT_IDENT | SCL_IDENT},
        {"PreTranslate", Matrix3(), [&](Matrix3& m) { m.PreTranslate(p); }, ROT_IDENT | SCL_IDENT},
        {"Scale", Matrix3(), [&](Matrix3& m) { m.Scale(p, true); }, POS_IDENT | ROT_IDENT},
        {"RotateX", Matrix3(), [](Matrix3& m) { m.RotateX(0.5f); }, POS_IDENT | SCL_IDENT},
        {"PreRotateY", Matrix3(), [](Matrix3& m) { m.PreRotateY(0.5f); }, POS_IDENT | SCL_IDENT},
        {"Inverse of a translation", TransMatrix(p), [](Matrix3& m) { m = Inverse(m); },
         ROT_IDENT | SCL_IDENT},
        {"Inverse of a singular matrix", zero, [](Matrix3& m) { m = Inverse(m); }, MAT_IDENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix3 m = c.start;
        c.op(m);
        EXPECT_EQ(m.GetIdentFlags(), c.flags);
        // IsIdentity follows the flags, not the numbers: the row built from identity values holds
        // an exact identity and still answers false.
        EXPECT_EQ(m.IsIdentity(), c.flags == MAT_IDENT);
    }
}

// NoScale brings the rows back to unit length and keeps the turn; NoRot drops the turn and keeps
// the scale. Neither touches the translation.
TEST(GeomMatrix, NoScaleAndNoRotSeparateScaleFromRotation) {
    const Matrix3 rot = RotateZMatrix(30 * kDeg) * RotateXMatrix(10 * kDeg);
    const Point3 t(1, 2, 3);
    Matrix3 m = ScaleMatrix({2, 3, -4}) * rot * TransMatrix(t);
    m.NoScale();
    // The mirror stays in the rows, the translation stays where it was.
    ExpectMatrixNear(m, ScaleMatrix({1, 1, -1}) * rot * TransMatrix(t));
    EXPECT_NEAR(m.Determinant(), -1.0f, kFloatNoise);

    Matrix3 r = ScaleMatrix({2, 3, 4}) * rot * TransMatrix(t);
    r.NoRot();
    ExpectMatrixNear(r, ScaleMatrix({2, 3, 4}) * TransMatrix(t));
    Matrix3 mirrored = ScaleMatrix({2, 3, -4}) * rot;
    mirrored.NoRot();
    // 2 * 3 * -4 = -24: the size and the mirror both survive NoRot. The determinant does not show
    // which axis carries the minus sign, so the test leaves that open.
    EXPECT_NEAR(mirrored.Determinant(), -24.0f, kChainNoise);
}

TEST(GeomMatrix, EqualityIsOnValues) {
    const Matrix3 a = RotateZMatrix(0.3f);
    Matrix3 b = a;
    // Flags depend on how a matrix was made, so two matrices with equal numbers must compare equal
    // even when their flags differ.
    b.SetIdentFlags(0);
    EXPECT_TRUE(a == b);  // flags do not count
    // Equals' own bound, on either side of a change of 1e-3.
    b[1][2] += 1e-3f;
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a.Equals(b, 2e-3f));
    EXPECT_FALSE(a.Equals(b, 1e-4f));
    b = a;
    // Comparisons with NaN are false, so an Equals that looked for a difference above the bound
    // would let NaN through. It has to fail even with a bound as wide as 1.
    b[2][0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(a.Equals(b, 1.0f));
}

TEST(GeomBox, EmptyUnionAndTransform) {
    Box3 box;
    EXPECT_TRUE(box.IsEmpty());
    // An empty box reports a width of zero, so Width cannot be used to tell it from a box around a
    // single point; IsEmpty does that.
    ExpectPointNear(box.Width(), Point3(0, 0, 0));
    box += Box3();  // an empty box adds nothing
    EXPECT_TRUE(box.IsEmpty());
    EXPECT_TRUE((box * RotateZMatrix(1)).IsEmpty());

    // The first point added becomes both corners: the box is no longer empty but still has no
    // width.
    box += Point3(1, 2, 3);
    EXPECT_FALSE(box.IsEmpty());
    ExpectPointNear(box.Width(), Point3(0, 0, 0));
    // The corners sort to (0, -1, 4) and (2, 0, 5). Joined with the point (1, 2, 3) that gives (0,
    // -1, 3) to (2, 2, 5), with its centre at (1, 0.5, 4).
    box += Box3(Point3(2, -1, 5), Point3(0, 0, 4));  // corners in any order
    ExpectPointNear(box.Min(), Point3(0, -1, 3));
    ExpectPointNear(box.Max(), Point3(2, 2, 5));
    ExpectPointNear(box.Center(), Point3(1, 0.5f, 4));
    ExpectPointNear(box.Width(), Point3(2, 3, 2));
    Box3 copy = box;
    copy += Box3();
    ExpectPointNear(copy.Min(), box.Min());
    ExpectPointNear(copy.Max(), box.Max());

    // Turning by 90 degrees about z sends x to y and y to -x.
    const Box3 moved = Box3(Point3(0, 0, 0), Point3(1, 2, 3)) *
                       (RotateZMatrix(90 * kDeg) * TransMatrix({10, 0, 0}));
    // x from 0 to 1 becomes y, and y from 0 to 2 becomes x from -2 to 0, which the move by 10
    // takes to 8 to 10. The result is the box around the moved corners, with min and max sorted
    // again.
    ExpectPointNear(moved.Min(), Point3(8, 0, 0));
    ExpectPointNear(moved.Max(), Point3(10, 1, 3));

    box.Init();
    EXPECT_TRUE(box.IsEmpty());
    EXPECT_TRUE(Box3(Point3(0, 0, 0), Point3(0, 0, 0)).IsEmpty() == false);
}

namespace {

// Multiplies the parts back together in the order a point meets them: stretch along turned axes,
// rotation, sign, translation. The sign is a uniform scale, so it could stand anywhere before the
// translation; after it, the translation would be scaled too.
Matrix3 Compose(const AffineParts& p) {
    const Matrix3 u = RotationOf(p.u);
    return Inverse(u) * ScaleMatrix(p.k) * u * RotationOf(p.q) * ScaleMatrix({p.f, p.f, p.f}) *
           TransMatrix(p.t);
}

// The factors of a stretch may come out in another order when its axes are reordered to match, so
// they are compared as sorted sets.
std::array<float, 3> Sorted(const Point3& k) {
    std::array<float, 3> s{k.x, k.y, k.z};
    std::sort(s.begin(), s.end());
    return s;
}

}  // namespace

// Builds each matrix from known parts and takes it apart again. Translation, rotation and sign are
// compared directly. The stretch axes are not unique, so they are checked through Compose, and the
// factors through their sorted values.
TEST(GeomDecomp, RecoversRotationStretchMirrorAndTranslation) {
    struct Case {
        const char* name;
        Quat stretchRot;
        Point3 k;
        Quat rot;
        float f;
        Point3 t;
    };
    const Quat q1(AngAxis(Point3(1, 2, 3), 50 * kDeg));
    const Quat q2(AngAxis(Point3(-1, 0, 1), 130 * kDeg));
    const Quat q3(AngAxis(Point3(0, 1, 0), 179 * kDeg));
    const Case cases[] = {
        {"identity", Quat(), {1, 1, 1}, Quat(), 1, {0, 0, 0}},
        {"rotation and move", Quat(), {1, 1, 1}, q1, 1, {1, -2, 3}},
        {"axis scale", Quat(), {2, 3, 0.5f}, q1, 1, {4, 5, 6}},
        {"mirror", Quat(), {2, 3, 0.5f}, q2, -1, {0, 1, 0}},
        {"rotated stretch", q3, {1, 2, 4}, q1, 1, {-3, 0, 7}},
        {"rotated stretch mirrored", q2, {0.2f, 5, 1}, q3, -1, {1, 1, 1}},
        {"tiny stretch", q1, {1e-3f, 1, 1}, q2, 1, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix3 u = RotationOf(c.stretchRot);
        const Matrix3 m = Inverse(u) * ScaleMatrix(c.k) * u * RotationOf(c.rot) *
                          ScaleMatrix({c.f, c.f, c.f}) * TransMatrix(c.t);
        AffineParts parts;
        decomp_affine(m, &parts);
        ExpectMatrixNear(Compose(parts), m, kChainNoise);
        // Compared exactly: the sign is 1 or -1, never a rounded determinant.
        EXPECT_EQ(parts.f, c.f);
        ExpectPointNear(parts.t, c.t);
        ExpectSameRotation(parts.q, c.rot);
        const auto got = Sorted(parts.k), want = Sorted(c.k);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], kChainNoise);
        EXPECT_GE(parts.q.w, 0.0f);
        EXPECT_GE(parts.u.w, 0.0f);
    }
}

TEST(GeomDecomp, AxisAlignedScaleKeepsItsOrder) {
    AffineParts parts;
    // The mirror goes into the sign, so the factors come out positive although the y scale is -3.
    decomp_affine(ScaleMatrix({2, -3, 4}) * RotateZMatrix(40 * kDeg), &parts);
    // -diag(2, -3, 4) = diag(2, 3, 4) * (a half turn about y).
    EXPECT_EQ(parts.f, -1.0f);
    // No sorting here: for a stretch along the coordinate axes the factors must stay in x, y, z
    // order with unturned axes, so that a plain scale reads back as it was set.
    ExpectPointNear(parts.k, Point3(2, 3, 4), kChainNoise);
    ExpectSameRotation(parts.u, Quat());
    ExpectSameRotation(
        parts.q, Quat(AngAxis(Point3(0, 1, 0), kPi)) * Quat(AngAxis(Point3(0, 0, 1), 40 * kDeg)));
}

TEST(GeomDecomp, ShearedMatrixReconstructs) {
    const Matrix3 m = Rows({1, 0.5f, 0}, {0, 1, 0.3f}, {0.2f, 0, 1}, {3, -1, 2});
    AffineParts parts;
    decomp_affine(m, &parts);
    ExpectMatrixNear(Compose(parts), m, kChainNoise);
    // Rebuilding the matrix is not enough: two negative factors with a half turn in the rotation
    // would rebuild it as well. The factors must be positive in themselves.
    EXPECT_GT(parts.k.x, 0.0f);
    EXPECT_GT(parts.k.y, 0.0f);
    EXPECT_GT(parts.k.z, 0.0f);
}

// Input without a unique answer must still give usable parts: finite numbers, a unit rotation, no
// negative factor and a sign of 1. The singular matrices must rebuild too; the NaN one cannot, so
// that check is skipped for it.
TEST(GeomDecomp, SingularAndBrokenInputStayFinite) {
    const Quat r(AngAxis(Point3(1, 1, 0), 60 * kDeg));
    Matrix3 zero;
    zero.Zero();
    Matrix3 nan = RotateZMatrix(1);
    nan[1][1] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Matrix3 m;
        bool reconstructs;
    };
    const Case cases[] = {
        {"flattened", ScaleMatrix({1, 0, 2}) * RotationOf(r) * TransMatrix({1, 2, 3}), true},
        {"line", ScaleMatrix({0, 3, 0}) * RotationOf(r), true},
        {"dependent rows", Rows({1, 2, 3}, {2, 4, 6}, {0, 1, 1}, {0, 0, 0}), true},
        {"zero", zero, true},
        {"nan", nan, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AffineParts parts;
        decomp_affine(c.m, &parts);
        for (float v : {parts.q.x, parts.q.y, parts.q.z, parts.q.w, parts.u.x, parts.u.y, parts.u.z,
                        parts.u.w, parts.k.x, parts.k.y, parts.k.z})
            EXPECT_TRUE(std::isfinite(v));
        EXPECT_NEAR(parts.q.x * parts.q.x + parts.q.y * parts.q.y + parts.q.z * parts.q.z +
                        parts.q.w * parts.q.w,
                    1.0f, kFloatNoise);
        EXPECT_GE(std::min({parts.k.x, parts.k.y, parts.k.z}), 0.0f);
        // A determinant of zero or NaN is not below zero, so none of these inputs counts as
        // mirrored.
        EXPECT_EQ(parts.f, 1.0f);
        if (c.reconstructs) ExpectMatrixNear(Compose(parts), c.m, kChainNoise);
    }
    // A flattened rotation keeps its rotation: the missing axis is completed.
    AffineParts flat;
    // The y row is all zeros, but the x and z rows still fix the turn, since the third axis of a
    // rotation follows from the other two.
    decomp_affine(ScaleMatrix({1, 0, 2}) * RotationOf(r), &flat);
    ExpectSameRotation(flat.q, r);
    ExpectPointNear(flat.k, Point3(1, 0, 2), kChainNoise);
    decomp_affine(zero, nullptr);  // ignored
}

namespace {

// The polar decomposition worked out the plain way, in double precision:
// m = S * Q (row vectors), Q by Newton's iteration X <- (X + X^-T) / 2 from
// m until it no longer moves, S = m * Q^T.
struct NaivePolar {
    double q[3][3];
    double s[3][3];
};

// Reads the upper three rows and ignores the translation. The determinant must not be zero, since
// each step divides by it, and it must be positive for the result to be a rotation and not a
// mirrored one.
NaivePolar NaivePolarOf(const Matrix3& in) {
    double x[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) x[i][j] = in.m[i][j];
    for (int it = 0; it < 100; ++it) {
        // The signs of the cofactors are already in the order of the factors, so no alternating
        // sign is applied later.
        const double c[3][3] = {
            {x[1][1] * x[2][2] - x[1][2] * x[2][1], x[1][2] * x[2][0] - x[1][0] * x[2][2],
             x[1][0] * x[2][1] - x[1][1] * x[2][0]},
            {x[0][2] * x[2][1] - x[0][1] * x[2][2], x[0][0] * x[2][2] - x[0][2] * x[2][0],
             x[0][1] * x[2][0] - x[0][0] * x[2][1]},
            {x[0][1] * x[1][2] - x[0][2] * x[1][1], x[0][2] * x[1][0] - x[0][0] * x[1][2],
             x[0][0] * x[1][1] - x[0][1] * x[1][0]}};
        const double det = x[0][0] * c[0][0] + x[0][1] * c[0][1] + x[0][2] * c[0][2];
        double change = 0.0;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // Updating x in place is sound because the cofactors and the determinant were
                // worked out before the loop. Each stretch factor goes to the mean of itself and
                // its reciprocal: 2.5 becomes 1.45, then about 1.07, then about 1.002, towards 1.
                const double next = 0.5 * (x[i][j] + c[i][j] / det);  // X^-T = cofactors / det
                change = std::max(change, std::fabs(next - x[i][j]));
                x[i][j] = next;
            }
        }
        // Rounding may keep the change just above this bound, so the limit of 100 rounds is what
        // guarantees an end.
        if (change < 1e-15) break;
    }
    // Zeroed here because the stretch is summed up with += below.
    NaivePolar p{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            p.q[i][j] = x[i][j];
            // x[j][k], with the row taken from j, is the transpose of the rotation. The other
            // factor is the input, since x no longer holds it.
            for (int k = 0; k < 3; ++k) p.s[i][j] += in.m[i][k] * x[j][k];
        }
    }
    return p;
}

}  // namespace

// Against the plain decomposition above, over many matrices of each kind a
// bone's transform takes: S (from u and k) and Q (from q) agree with it to
// single precision, whatever eigenvectors a stretch with equal factors is
// given. A bone nobody scaled (a rotation rounded by float products) has no
// stretch at all: k is 1 on every axis and u the identity, not a turn made
// of rounding.
TEST(GeomDecomp, AgreesWithAPlainPolarDecomposition) {
    // A fixed seed repeats the same matrices from run to run, so a failure can be reproduced.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> r(-1.0f, 1.0f);
    auto turn = [&] {
        // The angle lies within 3 radians either way, about 172 degrees, so it stays short of a
        // half turn.
        return RotationOf(Quat(AngAxis(Point3(r(rng), r(rng), r(rng)), 3 * r(rng))));
    };
    struct Kind {
        const char* name;
        std::function<Matrix3()> make;
        bool unscaled;
    };
    const Kind kinds[] = {
        {"rotation as products leave it",
         [&] {
             const Matrix3 b = turn();
             // b times its inverse is the identity except for rounding, so the result is a
             // rotation with the small errors a chain of float products leaves.
             return turn() * b * Inverse(b);
         },
         true},
        {"uniform scale",
         [&] {
             return ScaleMatrix({2.5f, 2.5f, 2.5f}) * turn();
         },
         false},
        {"axis scales",
         [&] {
             // The ranges are 0.5 to 2.5, 1.5 to 3.5 and 0.1 to 1.1, so no factor reaches zero and
             // the plain decomposition can divide by the determinant.
             return ScaleMatrix({1.5f + r(rng), 2.5f + r(rng), 0.6f + 0.5f * r(rng)}) * turn();
         },
         false},
        {"rotated stretch",
         [&] {
             const Matrix3 u = turn();
             return Inverse(u) * ScaleMatrix({1.5f + r(rng), 3 + r(rng), 0.3f + 0.2f * r(rng)}) *
                    u * turn();
         },
         false},
        {"mirrored",
         [&] {
             // Negating the whole matrix leaves 1.2 * diag(1, -1, -1), a uniform stretch and a
             // half turn about x, so equal factors are met together with a mirror.
             return ScaleMatrix({-1.2f, 1.2f, 1.2f}) * turn();
         },
         false},
        {"sheared",
         [&] {
             // The determinant of the sheared rows is 1 plus at most 0.03 either way, so they are
             // never singular or mirrored.
             return Rows({1, 0.5f * r(rng), 0}, {0, 1, 0.3f * r(rng)}, {0.2f * r(rng), 0, 1}, {}) *
                    turn();
         },
         false},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        for (int n = 0; n < 200; ++n) {
            Matrix3 m = kind.make();
            // Set last, so the decomposition is given a translation that must not leak into the
            // stretch or the rotation.
            m.SetTrans(Point3(r(rng), r(rng), r(rng)));
            AffineParts parts;
            decomp_affine(m, &parts);
            const float f = m.Determinant() < 0.0f ? -1.0f : 1.0f;
            ASSERT_EQ(parts.f, f);
            // Multiplying by the sign makes the determinant positive, which the plain
            // decomposition needs to end on a rotation.
            const NaivePolar want = NaivePolarOf(ScaleMatrix({f, f, f}) * m);
            const Matrix3 u = RotationOf(parts.u);
            const Matrix3 s = Inverse(u) * ScaleMatrix(parts.k) * u;
            const Matrix3 q = RotationOf(parts.q);
            // Float errors grow with the values, so the bound for the stretch is scaled by its
            // largest factor. The entries of a rotation are at most 1 in size and need no such
            // scaling.
            const float size = std::max({parts.k.x, parts.k.y, parts.k.z});
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    // ASSERT ends the test at the first mismatch, so one fault does not print
                    // thousands of failures over the 200 matrices of a kind.
                    ASSERT_NEAR(q.m[i][j], want.q[i][j], dvtest::kFloatRounding) << "q " << i << j;
                    ASSERT_NEAR(s.m[i][j], want.s[i][j], dvtest::kFloatRounding * size)
                        << "s " << i << j;
                }
            }
            if (kind.unscaled) {
                // Comparing the products would not notice turned axes here: with factors of 1 any
                // axes give the same stretch. So the factors and the axes are checked on their
                // own.
                ExpectPointNear(parts.k, Point3(1, 1, 1), dvtest::kFloatRounding);
                ExpectSameRotation(parts.u, Quat(), dvtest::kFloatRounding);
            }
        }
    }
}
