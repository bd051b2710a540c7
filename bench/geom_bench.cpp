// Speed of the host's geometry values: the polar decomposition and the
// matrix operations the pose application runs per bone and frame.
#include <benchmark/benchmark.h>

#include "host/geom.h"

namespace {

// Uneven scale, three rotations and an offset, so no operation gets an easy input such as a pure
// rotation. The determinant is positive: 1.5 * 0.7 * 2.0 = 2.1.
Matrix3 SampleMatrix() {
    Matrix3 m = ScaleMatrix({1.5f, 0.7f, 2.0f});
    m.RotateX(0.4f);
    m.RotateY(-1.1f);
    m.RotateZ(2.3f);
    m.Translate({10.0f, -4.0f, 3.0f});
    return m;
}

void BM_DecompAffine(benchmark::State& state) {
    const Matrix3 m = SampleMatrix();
    AffineParts parts;
    for (auto _ : state) {
        decomp_affine(m, &parts);
        benchmark::DoNotOptimize(parts);
    }
}
BENCHMARK(BM_DecompAffine);

// A bone nobody has scaled: a rotation as float products leave it (its rows
// unit and orthogonal to within rounding, the stretch the identity to within
// rounding), the case of nearly every bone a pose is applied to.
void BM_DecompAffineRotation(benchmark::State& state) {
    Matrix3 m = RotateXMatrix(0.4f) * RotateYMatrix(-1.1f) * RotateZMatrix(2.3f);
    m = m * Inverse(RotateYMatrix(0.7f) * RotateXMatrix(0.2f));
    m.Translate({10.0f, -4.0f, 3.0f});
    AffineParts parts;
    for (auto _ : state) {
        decomp_affine(m, &parts);
        benchmark::DoNotOptimize(parts);
    }
}
BENCHMARK(BM_DecompAffineRotation);

void BM_DecompAffineMirrored(benchmark::State& state) {
    // Flipping x makes the determinant negative (-2.1), so the decomposition has a reflection to
    // deal with.
    const Matrix3 m = ScaleMatrix({-1.0f, 1.0f, 1.0f}) * SampleMatrix();
    AffineParts parts;
    for (auto _ : state) {
        decomp_affine(m, &parts);
        benchmark::DoNotOptimize(parts);
    }
}
BENCHMARK(BM_DecompAffineMirrored);

void BM_Matrix3Product(benchmark::State& state) {
    const Matrix3 a = SampleMatrix();
    Matrix3 b = RotateYMatrix(0.3f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(b = a * b);
        // b feeds the next pass; without this a's scale would pile up until the floats overflow.
        // Its cost is part of the timed figure.
        b.NoScale();
    }
}
BENCHMARK(BM_Matrix3Product);

void BM_Matrix3Inverse(benchmark::State& state) {
    const Matrix3 a = SampleMatrix();
    for (auto _ : state) benchmark::DoNotOptimize(Inverse(a));
}
BENCHMARK(BM_Matrix3Inverse);

void BM_QuatFromMatrix(benchmark::State& state) {
    const Matrix3 a = SampleMatrix();
    // The input still carries its uneven scale, so this is not the pure-rotation case.
    for (auto _ : state) benchmark::DoNotOptimize(Quat(a));
}
BENCHMARK(BM_QuatFromMatrix);

}  // namespace
