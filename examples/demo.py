"""A short tour of veltra on data generated here."""

from veltra import _native


def main():
    print("veltra._native exports:", _native.__all__)
    print("MAX_NSIM =", _native.MAX_NSIM)
    print("f_table_refusal('LRT', 'satterthwaite'):")
    print("  ", _native.f_table_refusal("LRT", "satterthwaite"))


if __name__ == "__main__":
    main()
