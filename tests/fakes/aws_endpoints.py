"""Makes every boto3 client of a test script go to the endpoints the environment names.

    import aws_endpoints  # before the first client is made

botocore reads AWS_ENDPOINT_URL and AWS_ENDPOINT_URL_<SERVICE> itself only from release 1.31
on; older ones (Debian bookworm's python3-botocore is 1.29) ignore them and would send a test's
calls to the real AWS. This hands the same endpoint to every client explicitly, the service's
own variable first, as newer releases choose it. A client given an endpoint_url keeps it.
"""

import os

import boto3
import boto3.session

# Client names whose variable suffix is not the name in capitals with "-" as "_".
_SUFFIXES = {"route53": "ROUTE_53"}


def endpoint_for(service_name):
    suffix = _SUFFIXES.get(service_name, service_name.upper().replace("-", "_"))
    return os.environ.get("AWS_ENDPOINT_URL_" + suffix) or os.environ.get("AWS_ENDPOINT_URL")


_session_client = boto3.session.Session.client


def _client(self, service_name, *args, **kwargs):
    if not kwargs.get("endpoint_url") and len(args) < 4:
        endpoint = endpoint_for(service_name)
        if endpoint:
            kwargs["endpoint_url"] = endpoint
    return _session_client(self, service_name, *args, **kwargs)


boto3.session.Session.client = _client
