#!/usr/bin/env bash
# What make bench needs beyond make test's set-up: gnuplot for the plot. Does nothing when present.
set -euo pipefail
command -v gnuplot >/dev/null 2>&1 && exit 0
SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends gnuplot-nox >/dev/null
