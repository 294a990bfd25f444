#!/usr/bin/env python3
"""moto's server with the few answers the AWS tests need and moto lacks, on 127.0.0.1 only.

    moto_patched.py -p PORT

Set before it starts (the launcher in tests/support/aws_harness.cpp does): MOTO_AMIS_PATH (the
image list, read when moto is imported), MOTO_IAM_LOAD_MANAGED_POLICIES=true,
MOTO_ACM_VALIDATION_WAIT=1. Patched:

- SSM DescribeInstanceInformation (moto answers HTTP 500): every instance of the region that
  EC2 holds, PingStatus "Online" while it runs and "ConnectionLost" otherwise, as an agent that
  registered through its instance profile would be seen; "Filters" or
  "InstanceInformationFilterList" with the key "InstanceIds" narrow it.
- Service Quotas GetAWSDefaultServiceQuota (moto answers HTTP 500): the AWS defaults of the
  quotas the tool reads; DIZAZUZAVIRU_MOTO_QUOTAS may name a JSON file {"service/code": value}
  that replaces or adds values. Any other code is NoSuchResourceException.
- EC2 DescribeVolumes: an attachment carries DeleteOnTermination as EC2 reports it (moto leaves
  it out), true for the root volume that goes with its instance.
- EC2 GetConsoleOutput: when DIZAZUZAVIRU_MOTO_CONSOLE_DIR holds a file named after the instance
  id, its bytes are the console output (base64-encoded as EC2 sends it); an empty file gives no
  output at all.
- EC2 in a second region: moto turns the image list's creation dates into datetimes in place
  when the first region's backend loads it, and every later region's backend then fails
  (HTTP 500) on them; each region's load now starts from the list as the file gives it.
- S3 PutBucketMetricsConfiguration and GetBucketMetricsConfiguration (moto has neither): the
  configuration's XML is kept per bucket and id and given back as written; an unknown id is
  NoSuchConfiguration.
"""

import base64
import copy
import json
import os
import sys

from moto.core.utils import utcnow
from moto.ec2.models import amis as moto_amis
from moto.ec2.models import ec2_backends
from moto.ec2.models.elastic_block_store import VolumeAttachment
from moto.ec2.responses.general import General
from moto.s3.responses import S3Response
from moto.server import main
from moto.servicequotas.exceptions import NoSuchResource
from moto.servicequotas.responses import ServiceQuotasResponse
from moto.ssm.responses import SimpleSystemManagerResponse

DEFAULT_QUOTAS = {
    ("ec2", "L-1216C47A"): ("Running On-Demand Standard (A, C, D, H, I, M, R, T, Z) instances", 5.0),
    ("ec2", "L-0263D0A3"): ("EC2-VPC Elastic IPs", 5.0),
    ("route53", "L-FF06D527"): ("Hosted zones that can use the same reusable delegation set", 100.0),
    ("route53", "L-4EA4796A"): ("Hosted zones", 500.0),
    ("ebs", "L-7A658B76"): ("Storage for General Purpose SSD (gp3) volumes, in TiB", 50.0),
    ("s3", "L-DC2B2D3D"): ("General purpose buckets", 10000.0),
}


def _instance_ids(params):
    for key in ("Filters", "InstanceInformationFilterList"):
        for entry in params.get(key) or []:
            name = entry.get("Key") or entry.get("key")
            values = entry.get("Values") or entry.get("valueSet")
            if name == "InstanceIds" and values is not None:
                return set(values)
    return None


def describe_instance_information(self):
    params = json.loads(self.body or "{}")
    wanted = _instance_ids(params)
    backend = ec2_backends[self.current_account][self.region]
    entries = []
    for reservation in backend.reservations.values():
        for instance in reservation.instances:
            if wanted is not None and instance.id not in wanted:
                continue
            if instance.state == "terminated":
                continue
            entries.append({
                "InstanceId": instance.id,
                "PingStatus": "Online" if instance.state == "running" else "ConnectionLost",
                "PlatformType": "Linux",
                "ResourceType": "EC2Instance",
            })
    return json.dumps({"InstanceInformationList": entries})


def _quotas():
    quotas = {key: value for key, value in DEFAULT_QUOTAS.items()}
    path = os.environ.get("DIZAZUZAVIRU_MOTO_QUOTAS")
    if path:
        with open(path, encoding="utf-8") as source:
            for key, value in json.load(source).items():
                service, _, code = key.partition("/")
                name = quotas.get((service, code), (code, 0.0))[0]
                quotas[(service, code)] = (name, float(value))
    return quotas


def get_aws_default_service_quota(self):
    params = json.loads(self.body or "{}")
    service = str(params.get("ServiceCode"))
    code = str(params.get("QuotaCode"))
    found = _quotas().get((service, code))
    if found is None:
        raise NoSuchResource
    name, value = found
    return json.dumps({"Quota": {
        "ServiceCode": service, "QuotaCode": code, "QuotaName": name, "Value": value,
        "Unit": "None", "Adjustable": True, "GlobalQuota": False}})


_original_console = General.get_console_output


def get_console_output(self):
    folder = os.environ.get("DIZAZUZAVIRU_MOTO_CONSOLE_DIR")
    instance_id = self._get_param("InstanceId")
    path = os.path.join(folder, instance_id) if folder and instance_id else None
    if path is None or not os.path.isfile(path) or os.path.sep in instance_id:
        return _original_console(self)
    instance = self.ec2_backend.get_instance(instance_id)
    with open(path, "rb") as source:
        data = source.read()
    output = base64.b64encode(data).decode("ascii")
    body = ('<?xml version="1.0" encoding="UTF-8"?>'
            '<GetConsoleOutputResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">'
            '<requestId>console-patch</requestId>'
            f'<instanceId>{instance.id}</instanceId>'
            f'<timestamp>{utcnow().strftime("%Y-%m-%dT%H:%M:%S.000Z")}</timestamp>'
            + (f'<output>{output}</output>' if output else '')
            + '</GetConsoleOutputResponse>')
    return 200, {"Content-Type": "text/xml"}, body


_METRICS = {}
_original_bucket_put = S3Response._bucket_response_put
_original_bucket_get = S3Response._bucket_response_get


def _metrics_id(querystring):
    return (querystring.get("id") or [""])[0]


def bucket_response_put(self, request, bucket_name, querystring):
    if "metrics" not in querystring:
        return _original_bucket_put(self, request, bucket_name, querystring)
    body = self.body.decode("utf-8") if isinstance(self.body, bytes) else self.body
    _METRICS[(bucket_name, _metrics_id(querystring))] = body
    return 204, {}, ""


def bucket_response_get(self, bucket_name, querystring):
    if "metrics" not in querystring:
        return _original_bucket_get(self, bucket_name, querystring)
    found = _METRICS.get((bucket_name, _metrics_id(querystring)))
    if found is None:
        return 404, {"Content-Type": "application/xml"}, (
            '<?xml version="1.0" encoding="UTF-8"?><Error><Code>NoSuchConfiguration</Code>'
            '<Message>The specified configuration does not exist.</Message></Error>')
    return 200, {"Content-Type": "application/xml"}, found


S3Response._bucket_response_put = bucket_response_put
S3Response._bucket_response_get = bucket_response_get


def _delete_on_termination(self):
    device = self.instance.block_device_mapping.get(self.device)
    return bool(getattr(device, "delete_on_termination", False))


VolumeAttachment.delete_on_termination = property(_delete_on_termination)
_IMAGES = copy.deepcopy(moto_amis.AMIS)
_original_load_amis = moto_amis.AmiBackend._load_amis


def _load_amis(self):
    moto_amis.AMIS[:] = copy.deepcopy(_IMAGES)
    _original_load_amis(self)


moto_amis.AmiBackend._load_amis = _load_amis
SimpleSystemManagerResponse.describe_instance_information = describe_instance_information
ServiceQuotasResponse.get_aws_default_service_quota = get_aws_default_service_quota
General.get_console_output = get_console_output

if __name__ == "__main__":
    sys.exit(main(["-H", "127.0.0.1"] + sys.argv[1:]))
