"""A short tour of veltra on data generated here: least squares, linear mixed models,
generalized linear models, generalized linear mixed models by the Laplace approximation and by
adaptive quadrature, per-term tables and comparisons of nested models."""

import math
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


def poisson_draw(rng, mean):
    """Counts by multiplying uniforms (Knuth); the means here stay small."""
    limit, k, product = math.exp(-mean), 0, rng.random()
    while product > limit:
        k += 1
        product *= rng.random()
    return k


def simulate_trials(sites=12, batches=8, seed=20261214):
    """Ten trials per row in every site x batch cell, two rows per cell:
    logit P(success) = -1 + 0.8 dose + 0.5 [active] + site effect + batch effect."""
    rng = random.Random(seed)
    site_effect = [rng.gauss(0.0, 0.7) for _ in range(sites)]
    batch_effect = [rng.gauss(0.0, 0.4) for _ in range(batches)]
    s, f, dose, treat, site, batch = [], [], [], [], [], []
    for i in range(sites):
        for j in range(batches):
            for active in (0, 1):
                d = rng.uniform(0.0, 2.0)
                eta = -1.0 + 0.8 * d + 0.5 * active + site_effect[i] + batch_effect[j]
                k = sum(rng.random() < 1.0 / (1.0 + math.exp(-eta)) for _ in range(10))
                s.append(float(k))
                f.append(float(10 - k))
                dose.append(d)
                treat.append(active)
                site.append(i)
                batch.append(j)
    factors = {"treat": (["control", "active"], treat),
               "site": ([f"site{i:02d}" for i in range(sites)], site),
               "batch": ([f"batch{j}" for j in range(batches)], batch)}
    return {"s": s, "f": f, "dose": dose}, factors


def simulate_counts(clinics=20, per_clinic=15, shape=2.0, seed=20261215):
    """Overdispersed counts: a gamma-mixed Poisson (negative binomial, shape 2) with
    log mean = 0.5 + 0.6 x - 0.4 [new] + clinic effect."""
    rng = random.Random(seed)
    y, x, arm, clinic = [], [], [], []
    for c in range(clinics):
        u = rng.gauss(0.0, 0.5)
        for i in range(per_clinic):
            xi = rng.gauss(0.0, 1.0)
            new = i % 2
            mean = math.exp(0.5 + 0.6 * xi - 0.4 * new + u)
            y.append(float(poisson_draw(rng, rng.gammavariate(shape, mean / shape))))
            x.append(xi)
            arm.append(new)
            clinic.append(c)
    factors = {"arm": (["old", "new"], arm),
               "clinic": ([f"c{c:02d}" for c in range(clinics)], clinic)}
    return {"y": y, "x": x}, factors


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


def show_generalized(title, result):
    """A GLM or GLMM: its coefficients leave p-values to the caller, here the normal z test."""
    print(f"\n{title}")
    nodes = f" ({result['objective_nodes']} nodes)" if result["objective"] == "agq" else ""
    print(f"  objective {result['objective']}{nodes}, n = {result['nobs']}, "
          f"log-likelihood {result['loglik']:.4f}, converged {result['converged']}")
    print(f"  {'term':<14}{'estimate':>10}{'std.err':>10}{'z':>8}{'p (z)':>12}")
    for name, b, se in zip(result["names"], result["beta"], result["se"]):
        z = b / se
        print(f"  {name:<14}{b:>10.4f}{se:>10.4f}{z:>8.2f}{math.erfc(abs(z) / math.sqrt(2.0)):>12.3g}")
    for (group, terms), block in zip(result["re_groups"], result["varcorr"]):
        values = [round(v, 4) for v in block]
        shown = (f"variance {values[0]}" if len(values) == 1
                 else f"covariances (packed lower triangle) {values}")
        print(f"  random effects by {group}: {', '.join(terms)}; {shown}")
    if result["agq_warning"]:
        print(f"  note: {result['agq_warning']}")


def show_terms(title, table):
    print(f"  {title}: type {table['ss_type']}, {table['test']} rows ({table['reason']})")
    for label, stat, df, p in zip(table["label"], table["statistic"], table["num_df"],
                                  table["p_value"]):
        print(f"    {label:<12}{stat:>10.3f} on {df:.0f} df   p = {p:.3g}")


def reference_words(reference):
    kind = reference["kind"]
    if kind == "chisq":
        return f"chi-square, {reference['df']} df"
    if kind == "chibar":
        k = reference["df"]
        return f"50:50 mixture of chi-square {k} and {k + 1} df"
    if kind == "exact":
        return f"simulated exact null, {reference['nsim']} draws, seed {reference['seed']}"
    return f"F on {reference['df']:g} and {reference['den_df']:.2f} df"


def show_comparison(title, c):
    print(f"\n{title}")
    print(f"  {'model':<44}{'npar':>5}{'log-lik':>12}{'AIC':>10}")
    for side in c["sides"]:
        aic = "-" if side["aic"] is None else f"{side['aic']:.2f}"
        print(f"  {side['formula']:<44}{side['npar']:>5}{side['loglik']:>12.4f}{aic:>10}")
    how = f" on the {c['objective']} log-likelihoods" if "objective" in c else ""
    print(f"  the {c['differs']} part differs: {c['test']} test{how}")
    print(f"  statistic {c['statistic']:.4f} on {c['df']:.0f} df, p = {c['p_value']:.4g} "
          f"({reference_words(c['reference'])})")
    for note in c["notes"]:
        print(f"  note: {note}")


def stored(result, formula, family, link):
    """What a caller keeps of a fit to compare it later without refitting."""
    summary = result["design_summary"]
    return {
        "formula": formula, "family": family, "link": link, "loglik": result["loglik"],
        "df": result["df"], "nobs": result["nobs"], "reml": result["reml"],
        "objective": result["objective"], "objective_nodes": result["objective_nodes"],
        "converged": result["converged"], "varcorr": result["varcorr"],
        "re_groups": result["re_groups"], "y": result["y"], "weights": result["weights"],
        "offset": result["offset"], "dispersion_held": None,
        "design_summary": None if summary is None else (summary["counts"], summary["s"],
                                                        summary["c"]),
        "rss": result["rss"], "coef_names": result["names"], "coef": result["beta"],
        "vcov": result["vcov"], "aliased": result["aliased"],
    }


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

    counts_numeric, counts_factors = simulate_counts()
    counts = dict(common, numeric_columns=counts_numeric, factor_columns=counts_factors,
                  family="negativebinomial", link="log")
    print("\nGLM and GLMM fits leave p-values to the caller; below: two-sided normal z tests.")
    nb_glm = _native.fit("y ~ x + arm", **counts)
    show_generalized("y ~ x + arm, negative-binomial GLM", nb_glm)
    print(f"  estimated shape {nb_glm['dispersion']:.4f}")

    trials_numeric, trials_factors = simulate_trials()
    trials = dict(common, numeric_columns=trials_numeric, factor_columns=trials_factors,
                  family="binomial", link="logit")
    show_generalized("cbind(s, f) ~ dose + treat + (1 | site) + (1 | batch), crossed, Laplace",
                     _native.fit("cbind(s, f) ~ dose + treat + (1 | site) + (1 | batch)",
                                 **trials))
    show_generalized("cbind(s, f) ~ dose + treat + (1 | site), adaptive quadrature",
                     _native.fit("cbind(s, f) ~ dose + treat + (1 | site)",
                                 **dict(trials, nagq=9)))
    nb_glmm = _native.fit("y ~ x + arm + (1 | clinic)", **counts)
    show_generalized("y ~ x + arm + (1 | clinic), negative-binomial GLMM", nb_glmm)
    print(f"  estimated shape {nb_glmm['dispersion']:.4f}")

    formula = "cbind(s, f) ~ dose * treat + (1 | site)"
    tables = _native.fit(formula, **trials, anova_test="LRT")
    print(f"\nper-term tables of {formula}")
    show_terms("Wald", tables["term_table_type2"])
    show_terms("Wald", tables["term_table_type3"])
    show_terms("likelihood ratio, sub-models refitted", tables["term_table_type2_lrt"])

    args = dict(nagq=1, weights=None, offset=None, nsim=None, seed=None)
    show_comparison("compare: an added fixed effect in a binomial GLMM",
                    _native.compare("cbind(s, f) ~ dose + (1 | site)",
                                    "cbind(s, f) ~ dose + treat + (1 | site)", trials_numeric,
                                    trials_factors, "binomial", "logit", **args))
    show_comparison("compare: an added random intercept (exact restricted LR test)",
                    _native.compare("y ~ x", "y ~ x + (1 | school)", grouped_numeric,
                                    grouped_factors, "gaussian", "identity", **args))
    show_comparison("compare: an added random slope (chi-bar mixture)",
                    _native.compare("y ~ x + (1 | school)", "y ~ x + (1 + x | school)",
                                    grouped_numeric, grouped_factors, "gaussian", "identity",
                                    **args))

    small = "y ~ x + (1 | clinic)"
    kept = [stored(_native.fit(small, **counts), small, "negativebinomial", "log"),
            stored(nb_glmm, "y ~ x + arm + (1 | clinic)", "negativebinomial", "log")]
    show_comparison("compare_fits: two stored negative-binomial GLMM fits, no refitting",
                    _native.compare_fits(kept[0], kept[1], None, None))

    try:
        _native.fit("y ~ x + (1 | group", **common)
    except ValueError as err:
        print("\na refused formula:", err)


if __name__ == "__main__":
    main()
