#!/usr/bin/python3
"""Sends every reading of a CSV file to a web server, one GET request each,
with Python's standard library only.

    send_urllib.py http://127.0.0.1:8080/store readings.csv

The CSV file has a header line: id,type,time,value,signal.
"""
import csv
import sys
import urllib.parse
import urllib.request


def main():
    url, path = sys.argv[1], sys.argv[2]
    sent = 0
    with open(path, newline="") as readings:
        for reading in csv.DictReader(readings):
            query = urllib.parse.urlencode(reading)
            with urllib.request.urlopen(url + "?" + query, timeout=5) as answer:
                answer.read()
            sent += 1
    print(f"sent {sent} readings")


if __name__ == "__main__":
    main()
