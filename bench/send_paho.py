#!/usr/bin/python3
"""Publishes readings to an MQTT broker as a user's script would, with the
paho library (Debian: python3-paho-mqtt): one connection, each reading a
JSON payload at QoS 1, waiting for its PUBACK before the next.

    send_paho.py 127.0.0.1 1883 COUNT
"""
import json
import sys
import time

import paho.mqtt.client as mqtt


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    client = mqtt.Client(client_id="bench-paho", clean_session=True)
    client.connect(host, port, keepalive=60)
    client.loop_start()
    for i in range(count):
        payload = json.dumps({"id": 4660, "type": 1, "time": int(time.time()),
                              "value": 21.5, "signal": -90})
        client.publish("bench/4660/1", payload, qos=1).wait_for_publish()
    client.loop_stop()
    client.disconnect()
    print(f"sent {count} readings")


if __name__ == "__main__":
    main()
