"""First steps: load the driver layer and show what it offers."""
from tarvix.base import Kolbrand, _Zentrope


def main():
    for module in (Kolbrand, _Zentrope):
        names = [n for n in vars(module) if not n.startswith("__")]
        print("%s: %d names" % (module.__name__, len(names)))
        for name in names:
            print("   ", name)


if __name__ == "__main__":
    main()
