#!/usr/bin/python3
"""Writes the points of a line-protocol file to InfluxDB 1.x in batches,
with the influxdb library (Debian: python3-influxdb).

    send_influxdb.py 127.0.0.1 8086 bench points.txt 5000

Prints "start <t>" (the monotonic clock, in seconds) before the first
write, and "sent <n> points, <cpu> s cpu" after the last, the CPU time the
writes took in this process.
"""
import sys
import time

from influxdb import InfluxDBClient


def main():
    host, port, db, path, batch = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
    with open(path) as f:
        points = [line for line in f.read().split("\n") if line]
    client = InfluxDBClient(host=host, port=port, database=db)
    cpu0 = time.process_time()
    print(f"start {time.monotonic():.6f}", flush=True)
    client.write_points(points, time_precision="s", batch_size=batch, protocol="line")
    print(f"sent {len(points)} points, {time.process_time() - cpu0:.6f} s cpu", flush=True)


if __name__ == "__main__":
    main()
