#!/bin/sh
# Sends every reading of a CSV file to a web server, one run of curl per
# reading.
#
#   send_curl.sh http://127.0.0.1:8080/store readings.csv
#
# The CSV file has a header line: id,type,time,value,signal.
set -eu
url=$1
tail -n +2 "$2" | while IFS=, read -r id type time value signal; do
  curl -sSf -o /dev/null --max-time 5 \
    "$url?id=$id&type=$type&time=$time&value=$value&signal=$signal"
done
