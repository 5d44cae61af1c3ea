#!/usr/bin/python3
"""Reads a metrics file with the OpenMetrics parser of Debian's
python3-prometheus-client, as a Prometheus scrape would read it; prints each
family's name, type and number of samples, and fails on anything the parser
refuses."""
import sys

from prometheus_client.openmetrics.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
for family in text_string_to_metric_families(text):
    print(family.name, family.type, len(family.samples))
