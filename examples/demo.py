"""A short tour of veltra on data generated here."""

import random

from veltra import _native


def simulate(n=120, seed=20261212):
    rng = random.Random(seed)
    x = [rng.gauss(0.0, 1.0) for _ in range(n)]
    dose = [rng.uniform(0.5, 3.0) for _ in range(n)]
    group = [rng.randrange(3) for _ in range(n)]
    effect = [0.0, 0.8, -0.5]
    y = [1.0 + 2.0 * xi - 0.7 * di + effect[g] + rng.gauss(0.0, 0.6)
         for xi, di, g in zip(x, dose, group)]
    return {"y": y, "x": x, "dose": dose}, {"group": (["a", "b", "c"], group)}


def simulate_grouped(groups=24, per_group=8, seed=20261213):
    """Schools with their own intercept and slope: y = 1 + 0.5 x + a_g + b_g x + noise."""
    rng = random.Random(seed)
    y, x, school = [], [], []
    for g in range(groups):
        a = rng.gauss(0.0, 0.9)
        b = 0.3 * a + rng.gauss(0.0, 0.4)
        for _ in range(per_group):
            xi = rng.gauss(0.0, 1.0)
            x.append(xi)
            y.append(1.0 + 0.5 * xi + a + b * xi + rng.gauss(0.0, 0.7))
            school.append(g)
    labels = [f"s{g:02d}" for g in range(groups)]
    return {"y": y, "x": x}, {"school": (labels, school)}


def show_mixed(title, result):
    print(f"\n{title}")
    print(f"  objective {result['objective']}, n = {result['nobs']}, "
          f"log-likelihood {result['loglik']:.4f}, converged {result['converged']}, "
          f"boundary {result['boundary']}")
    print(f"  {'term':<12}{'estimate':>10}{'std.err':>10}{'df':>8}{'p':>12}"
          f"   ({result['df_method']} df)")
    for name, b, se, df, p in zip(result["names"], result["beta"], result["se"],
                                  result["coef_df"], result["coef_p"]):
        print(f"  {name:<12}{b:>10.4f}{se:>10.4f}{df:>8.2f}{p:>12.3g}")
    blocks = [[round(v, 4) for v in block] for block in result["varcorr"]]
    print(f"  residual variance {result['dispersion']:.4f}; "
          f"random-effect covariances (packed lower triangle): {blocks}")


def show(title, result):
    print(f"\n{title}")
    print(f"  objective {result['objective']}, n = {result['nobs']}, "
          f"R^2 = {result['r_squared']:.4f}, residual variance {result['dispersion']:.4f}")
    intervals = _native.confint(result["beta"], result["se"], result["coef_df"], 0.95)
    print(f"  {'term':<12}{'estimate':>10}{'std.err':>10}{'df':>6}{'p':>12}   95% interval")
    for name, b, se, df, p, (lo, hi) in zip(result["names"], result["beta"], result["se"],
                                            result["coef_df"], result["coef_p"], intervals):
        print(f"  {name:<12}{b:>10.4f}{se:>10.4f}{df:>6.0f}{p:>12.3g}   [{lo:.4f}, {hi:.4f}]")


def main():
    numeric, factors = simulate()
    common = dict(numeric_columns=numeric, factor_columns=factors, family="gaussian",
                  link="identity", wald_se="hessian", nagq=1, dispersion=None, weights=None,
                  offset=None, warm_start=None, satterthwaite=True, reml=None)
    print("veltra._native exports:", _native.__all__)
    print("columns read by 'y ~ x*log(dose) + group':",
          _native.formula_columns("y ~ x*log(dose) + group", list(numeric) + list(factors)))
    show("y ~ x + dose + group", _native.fit("y ~ x + dose + group", **common))
    show("y ~ x * log(dose)", _native.fit("y ~ x * log(dose)", **common))
    grouped_numeric, grouped_factors = simulate_grouped()
    mixed = dict(common, numeric_columns=grouped_numeric, factor_columns=grouped_factors)
    show_mixed("y ~ x + (1 + x | school), REML",
               _native.fit("y ~ x + (1 + x | school)", **mixed))
    show_mixed("y ~ x + (1 | school), maximum likelihood",
               _native.fit("y ~ x + (1 | school)", **dict(mixed, reml=False)))
    try:
        _native.fit("y ~ x + (1 | group", **common)
    except ValueError as err:
        print("\na refused formula:", err)


if __name__ == "__main__":
    main()
