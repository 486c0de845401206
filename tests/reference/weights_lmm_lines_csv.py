"""Write each line's rows as a CSV (full double precision) for weights_lmm_lines.R."""
import json, os, sys
d = json.load(open(sys.argv[1])); outdir = sys.argv[2]; os.makedirs(outdir, exist_ok=True)
for did, v in d.items():
    des = v["design"]; num = des["num"]; fac = des["fac"]
    cols = list(num) + list(fac)
    n = len(num["y"])
    with open(os.path.join(outdir, did + ".csv"), "w") as f:
        f.write(",".join(cols + ["w"]) + "\n")
        for i in range(n):
            row = [repr(float(num[c][i])) for c in num] + [fac[c][0][fac[c][1][i]] for c in fac]
            row.append(repr(float(des["weights"][i])) if des["weights"] else "1")
            f.write(",".join(row) + "\n")
