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
- EC2's image list in every region: moto turns the listed images' creation dates into times in
  place while it loads the list for the first region it serves, and then fails every EC2 call of
  any other region reading them again; a date already read is taken as it stands.
- ACM DNS validation: a certificate pending validation is issued as soon as every one of its
  domains' validation CNAMEs (the name and value ACM gives for it) stands in a Route 53 hosted
  zone of its account, as ACM issues once the records resolve; otherwise moto's validation wait
  (MOTO_ACM_VALIDATION_WAIT) stands.
- S3 PutBucketMetricsConfiguration and GetBucketMetricsConfiguration (moto has neither): the
  configuration's XML is kept per bucket and id and given back as written; an unknown id is
  NoSuchConfiguration.
- IAM RemoveRoleFromInstanceProfile of a role the profile does not hold (moto answers HTTP 500):
  NoSuchEntity, as IAM answers.
"""

import base64
import json
import os
import sys
from datetime import datetime

from moto.acm.models import CertBundle
from moto.core.utils import utcnow
from moto.ec2.models import amis as ec2_amis
from moto.ec2.models import ec2_backends
from moto.ec2.models.elastic_block_store import VolumeAttachment
from moto.ec2.responses.general import General
from moto.iam.exceptions import NotFoundException as IamNotFound
from moto.iam.models import IAMBackend
from moto.s3.responses import S3Response
from moto.route53.models import route53_backends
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


_original_image_date = ec2_amis.parse_timestamp


def image_date(value):
    return value if isinstance(value, datetime) else _original_image_date(value)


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


_original_check = CertBundle.check


def _fqdn(name):
    return name.rstrip(".").lower() + "."


def _validation_records(certificate):
    options = certificate.describe()["Certificate"].get("DomainValidationOptions", [])
    return [(_fqdn(o["ResourceRecord"]["Name"]), _fqdn(o["ResourceRecord"]["Value"]))
            for o in options if "ResourceRecord" in o]


def _cname_stands(account_id, name, value):
    for zone in route53_backends[account_id]["global"].zones.values():
        for rrset in zone.rrsets:
            if rrset.type == "CNAME" and _fqdn(rrset.name) == name and any(
                    _fqdn(record.get("Value", "") if isinstance(record, dict) else record)
                    == value for record in rrset.records or []):
                return True
    return False


def check_certificate(self):
    _original_check(self)
    if self.type != "AMAZON_ISSUED" or self.status != "PENDING_VALIDATION":
        return
    account_id = self.arn.split(":")[4]
    wanted = _validation_records(self)
    if wanted and all(_cname_stands(account_id, name, value) for name, value in wanted):
        self.status = "ISSUED"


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


_original_remove_role = IAMBackend.remove_role_from_instance_profile


def remove_role_from_instance_profile(self, profile_name, role_name):
    profile = self.get_instance_profile(profile_name)
    role = self.get_role(role_name)
    if role not in profile.roles:
        raise IamNotFound(
            f"Role {role_name} in instance profile {profile_name} cannot be found.")
    return _original_remove_role(self, profile_name, role_name)


def _delete_on_termination(self):
    device = self.instance.block_device_mapping.get(self.device)
    return bool(getattr(device, "delete_on_termination", False))


ec2_amis.parse_timestamp = image_date
VolumeAttachment.delete_on_termination = property(_delete_on_termination)
SimpleSystemManagerResponse.describe_instance_information = describe_instance_information
ServiceQuotasResponse.get_aws_default_service_quota = get_aws_default_service_quota
General.get_console_output = get_console_output
CertBundle.check = check_certificate
IAMBackend.remove_role_from_instance_profile = remove_role_from_instance_profile

if __name__ == "__main__":
    sys.exit(main(["-H", "127.0.0.1"] + sys.argv[1:]))
