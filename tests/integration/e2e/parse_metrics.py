"""Parses a Prometheus text exposition with prometheus-client's own parser.

Prints one line per metric family ("name type samples") and exits 1 when the
text does not parse.
"""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        for family in text_string_to_metric_families(text):
            print(family.name, family.type, len(family.samples))
    except Exception as e:  # the parser raises ValueError and friends
        print("parse error:", e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
