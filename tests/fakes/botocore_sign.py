#!/usr/bin/env python3
"""Signs one request with botocore's Signature Version 4 signer, as a reference for tests.

Reads a JSON list of jobs on standard input, each an object: method, url, headers (list of [name, value]), body,
service, region, time (YYYYMMDDTHHMMSSZ), access_key, secret_key, token, s3 (bool). Writes the
signed requests' headers as a JSON list of objects with lower-case names, one per job.
"""

import datetime
import json
import sys
from unittest import mock

import botocore.auth
from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def frozen_clock(moment):
    """Makes the signer read `moment` as the current time, in whichever way this botocore reads
    it: newer releases ask botocore.auth.get_current_datetime(), older ones (Debian bookworm's
    1.29) call datetime.datetime.utcnow() through the module's own datetime import."""
    if hasattr(botocore.auth, "get_current_datetime"):
        return mock.patch.object(botocore.auth, "get_current_datetime", return_value=moment)

    class Frozen(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return moment

        @classmethod
        def now(cls, tz=None):
            return moment if tz is None else moment.replace(tzinfo=datetime.timezone.utc)

    stand_in = mock.MagicMock(wraps=datetime)
    stand_in.datetime = Frozen
    return mock.patch.object(botocore.auth, "datetime", stand_in)


def sign(job):
    moment = datetime.datetime.strptime(job["time"], "%Y%m%dT%H%M%SZ")
    credentials = Credentials(job["access_key"], job["secret_key"], job.get("token") or None)
    request = AWSRequest(method=job["method"], url=job["url"], data=job["body"].encode())
    for name, value in job["headers"]:
        request.headers[name] = value
    signer_class = S3SigV4Auth if job.get("s3") else SigV4Auth
    signer = signer_class(credentials, job["service"], job["region"])
    with frozen_clock(moment):
        signer.add_auth(request)
    return {k.lower(): v for k, v in request.headers.items()}


def main():
    json.dump([sign(job) for job in json.load(sys.stdin)], sys.stdout, sort_keys=True)


if __name__ == "__main__":
    main()
