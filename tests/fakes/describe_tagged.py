#!/usr/bin/env python3
"""Describes what stands of one installation and how it is configured, in a form that two
installations of the same plan share: for tests that compare a run stopped and resumed with an
uninterrupted one. Its EC2, S3, IAM and DLM resources, and the Route 53 zones and ACM
certificates an overlay's ingress adds.

    describe_tagged.py PLAN_FILE [--forget-dlm-role]
    describe_tagged.py --serve --port N

Endpoints and credentials come from the environment as for the tool (AWS_ENDPOINT_URL,
AWS_ENDPOINT_URL_DLM, ...; the region from AWS_REGION). The plan names the installation and
the names its bucket, role and instance profile were planned under, which also finds them
when they carry no tag. Prints one JSON object with a list per kind (a twin shows as a second
entry), every cloud id replaced by the step id its resource tag names, the install id by
"{install}" and client tokens by "{token}"; "total" counts the entries. The account's DLM default
role, which no installation owns, is shown by its attached policies and not counted; with
--forget-dlm-role it is removed afterwards, so the next installation makes it again.

With --serve it answers on 127.0.0.1:N instead, one description per POST whose body is
{"plan": PLAN_FILE, "forget_dlm_role": true|false}: loading boto3 and its service models takes
seconds, which a test that describes hundreds of installations pays once this way. A failed
description answers 500 with the error's text.
"""

import http.server
import json
import os
import re
import sys
import traceback

import boto3
from botocore.exceptions import ClientError

INSTALL = "dizazuzaviru:install"
RESOURCE = "dizazuzaviru:resource"
TOKEN = "dizazuzaviru:token"
DLM_ROLE = "AWSDataLifecycleManagerDefaultRole"


def tag_map(tags, key="Key", value="Value"):
    return {t[key]: t[value] for t in tags or []}


class Names:
    """Replaces what differs between two installations of one plan."""

    def __init__(self, install_id):
        self.install_id = install_id
        self.ids = {}
        # Client tokens differ between installations; a policy's target names one by its value.
        self.tokens = set()

    def learn(self, cloud_id, tags):
        step = tags.get(RESOURCE)
        if step and cloud_id:
            self.ids.setdefault(cloud_id, "{" + step + "}")
        token = tags.get(TOKEN)
        if token:
            self.tokens.add(token)

    def text(self, value):
        if not isinstance(value, str):
            return value
        for cloud_id, step in sorted(self.ids.items(), key=lambda kv: -len(kv[0])):
            value = value.replace(cloud_id, step)
        for token in sorted(self.tokens, key=len, reverse=True):
            value = value.replace(token, "{token}")
        value = re.sub(r"(arn:aws:[a-z0-9-]+:[a-z0-9-]*:)[0-9]{12}:", r"\1{account}:", value)
        return value.replace(self.install_id, "{install}")

    def value(self, value):
        if isinstance(value, dict):
            return {self.text(k): (("{token}" if k == TOKEN else self.value(v)))
                    for k, v in value.items()}
        if isinstance(value, list):
            return [self.value(v) for v in value]
        return self.text(value)


def planned(plan, kind, key="name"):
    for step in plan.get("resources", []):
        if step.get("kind") == kind:
            value = (step.get("parameters") or {}).get(key)
            if isinstance(value, str):
                return value
    return None


CLIENTS = {}


def client(name):
    """One client per service for the life of the process (their making is the slow part)."""
    if name not in CLIENTS:
        region = os.environ.get("AWS_REGION") or "us-east-1"
        CLIENTS[name] = boto3.client(name, region_name=region)
    return CLIENTS[name]


def describe(plan_file, forget_dlm_role):
    """The description of the plan's installation, as the JSON text to print."""
    with open(plan_file, encoding="utf-8") as source:
        plan = json.load(source)
    install_id = plan["install_id"]
    names = Names(install_id)
    tag_filter = [{"Name": f"tag:{INSTALL}", "Values": [install_id]}]
    out = {}
    ec2 = client("ec2")

    groups = ec2.describe_security_groups(Filters=tag_filter)["SecurityGroups"]
    instances = [i for r in ec2.describe_instances(Filters=tag_filter)["Reservations"]
                 for i in r["Instances"]
                 if i["State"]["Name"] not in ("terminated", "shutting-down")]
    volumes = ec2.describe_volumes(Filters=tag_filter)["Volumes"]
    addresses = ec2.describe_addresses(Filters=tag_filter)["Addresses"]
    endpoints = [e for e in ec2.describe_vpc_endpoints(Filters=tag_filter)["VpcEndpoints"]
                 if e.get("State", "").lower() not in ("deleted", "deleting")]
    for item, key in [(g, "GroupId") for g in groups] + [(i, "InstanceId") for i in instances] \
            + [(v, "VolumeId") for v in volumes] + [(a, "AllocationId") for a in addresses] \
            + [(e, "VpcEndpointId") for e in endpoints]:
        names.learn(item[key], tag_map(item.get("Tags")))

    def rule(permission, own):
        return {
            "protocol": permission.get("IpProtocol"),
            "from": permission.get("FromPort"),
            "to": permission.get("ToPort"),
            "cidrs": sorted(r["CidrIp"] for r in permission.get("IpRanges", [])),
            "groups": sorted("self" if g["GroupId"] == own else g["GroupId"]
                             for g in permission.get("UserIdGroupPairs", [])),
        }

    out["security-group"] = [{
        "description": g.get("Description"),
        "ingress": sorted((rule(p, g["GroupId"]) for p in g.get("IpPermissions", [])),
                          key=json.dumps),
        "tags": tag_map(g.get("Tags")),
    } for g in groups]
    out["instance"] = [{
        "type": i.get("InstanceType"),
        "zone": i.get("Placement", {}).get("AvailabilityZone"),
        "profile": (i.get("IamInstanceProfile") or {}).get("Arn", "").split("/")[-1],
        "groups": sorted(g["GroupId"] for g in i.get("SecurityGroups", [])),
        "tags": tag_map(i.get("Tags")),
    } for i in instances]
    out["volume"] = [{
        "size": v.get("Size"),
        "type": v.get("VolumeType"),
        "zone": v.get("AvailabilityZone"),
        "attached": sorted(f"{a['InstanceId']} {a.get('Device')} {a.get('DeleteOnTermination')}"
                           for a in v.get("Attachments", [])),
        "tags": tag_map(v.get("Tags")),
    } for v in volumes]
    out["elastic-ip"] = [{
        "instance": a.get("InstanceId"),
        "tags": tag_map(a.get("Tags")),
    } for a in addresses]
    out["s3-endpoint"] = [{
        "service": e.get("ServiceName"),
        "route_tables": len(e.get("RouteTableIds", [])),
        "tags": tag_map(e.get("Tags")),
    } for e in endpoints]
    out["snapshot"] = len(ec2.describe_snapshots(OwnerIds=["self"], Filters=tag_filter)["Snapshots"])

    s3 = client("s3")
    bucket_names = set()
    for bucket in s3.list_buckets().get("Buckets", []):
        try:
            tags = tag_map(s3.get_bucket_tagging(Bucket=bucket["Name"])["TagSet"])
        except ClientError:
            tags = {}
        if tags.get(INSTALL) == install_id:
            bucket_names.add(bucket["Name"])
    name = planned(plan, "bucket")
    if name:
        try:
            s3.head_bucket(Bucket=name)
            bucket_names.add(name)  # made, tagged or not
        except ClientError:
            pass

    def read(call, key, default=None, **kw):
        try:
            reply = call(**kw)
            return reply.get(key, default) if key else reply
        except ClientError as e:
            return {"absent": e.response["Error"]["Code"]}

    buckets = []
    for b in sorted(bucket_names):
        tags = read(s3.get_bucket_tagging, "TagSet", [], Bucket=b)
        buckets.append({
            "name": b,
            "tags": tag_map(tags) if isinstance(tags, list) else tags,
            "public_access": read(s3.get_public_access_block, "PublicAccessBlockConfiguration",
                                  Bucket=b),
            "encryption": read(s3.get_bucket_encryption, "ServerSideEncryptionConfiguration",
                               Bucket=b),
            "versioning": read(s3.get_bucket_versioning, "Status", "unset", Bucket=b),
            "lifecycle": read(s3.get_bucket_lifecycle_configuration, "Rules", Bucket=b),
            "metrics": read(s3.get_bucket_metrics_configuration, "MetricsConfiguration",
                            Bucket=b, Id="dizazuzaviru"),
        })
    out["bucket"] = buckets

    iam = client("iam")
    role_names = set()
    for role in iam.list_roles()["Roles"]:
        if tag_map(iam.list_role_tags(RoleName=role["RoleName"])["Tags"]).get(INSTALL) == install_id:
            role_names.add(role["RoleName"])
    if planned(plan, "iam-role"):
        try:
            iam.get_role(RoleName=planned(plan, "iam-role"))
            role_names.add(planned(plan, "iam-role"))
        except ClientError:
            pass
    out["iam-role"] = [{
        "name": r,
        "tags": tag_map(iam.list_role_tags(RoleName=r)["Tags"]),
        "policies": {p: iam.get_role_policy(RoleName=r, PolicyName=p)["PolicyDocument"]
                     for p in iam.list_role_policies(RoleName=r)["PolicyNames"]},
    } for r in sorted(role_names)]
    profile_names = set()
    for profile in iam.list_instance_profiles()["InstanceProfiles"]:
        tags = tag_map(iam.get_instance_profile(
            InstanceProfileName=profile["InstanceProfileName"])["InstanceProfile"].get("Tags", []))
        if tags.get(INSTALL) == install_id:
            profile_names.add(profile["InstanceProfileName"])
    if planned(plan, "instance-profile"):
        try:
            iam.get_instance_profile(InstanceProfileName=planned(plan, "instance-profile"))
            profile_names.add(planned(plan, "instance-profile"))
        except ClientError:
            pass
    out["instance-profile"] = []
    for p in sorted(profile_names):
        profile = iam.get_instance_profile(InstanceProfileName=p)["InstanceProfile"]
        out["instance-profile"].append({
            "name": p,
            "roles": sorted(r["RoleName"] for r in profile.get("Roles", [])),
            "tags": tag_map(profile.get("Tags", [])),
        })
    try:
        attached = iam.list_attached_role_policies(RoleName=DLM_ROLE)["AttachedPolicies"]
        dlm_role = {"attached": sorted(a["PolicyArn"] for a in attached)}
    except ClientError:
        dlm_role = {"attached": None}

    policies = []
    if os.environ.get("AWS_ENDPOINT_URL_DLM"):
        dlm = client("dlm")
        for summary in dlm.get_lifecycle_policies()["Policies"]:
            if (summary.get("Tags") or {}).get(INSTALL) != install_id:
                continue
            policy = dlm.get_lifecycle_policy(PolicyId=summary["PolicyId"])["Policy"]
            names.learn(policy["PolicyId"], policy.get("Tags") or {})
            policies.append({
                "state": policy.get("State"),
                "role": policy.get("ExecutionRoleArn", "").split("/")[-1],
                "details": policy.get("PolicyDetails"),
                "description": policy.get("Description"),
                "tags": policy.get("Tags") or {},
            })
    out["snapshot-policy"] = policies

    # Route 53 and ACM, which an overlay's ingress adds: a public address, a certificate's
    # validation record and a record's owner token differ between two installations too.
    for a in addresses:
        if a.get("PublicIp"):
            names.ids.setdefault(a["PublicIp"], "{address}")
    for step in plan.get("resources", []):
        if isinstance(step.get("client_token"), str) and step["client_token"]:
            names.tokens.add(step["client_token"])
    acm = client("acm")
    certificates = []
    for summary in acm.list_certificates().get("CertificateSummaryList", []):
        arn = summary["CertificateArn"]
        tags = tag_map(acm.list_tags_for_certificate(CertificateArn=arn).get("Tags"))
        if tags.get(INSTALL) != install_id:
            continue
        names.learn(arn, tags)
        certificate = acm.describe_certificate(CertificateArn=arn)["Certificate"]
        validation = []
        for option in certificate.get("DomainValidationOptions", []):
            record = option.get("ResourceRecord") or {}
            if record.get("Name"):
                names.ids.setdefault(record["Name"].rstrip("."), "{validation-name}")
                names.ids.setdefault(record.get("Value", "").rstrip(".") or "-",
                                     "{validation-value}")
                validation.append([record["Name"], record.get("Type"), record.get("Value")])
        certificates.append({
            "domains": sorted(certificate.get("SubjectAlternativeNames", [])),
            "status": certificate.get("Status"),
            "validation": sorted(validation),
            "tags": tags,
        })
    out["tls-certificate"] = certificates
    r53 = client("route53")
    planned_tokens = {step["client_token"] for step in plan.get("resources", [])
                      if step.get("kind") == "hosted-zone"
                      and isinstance(step.get("client_token"), str) and step["client_token"]}
    zones = []
    for zone in r53.list_hosted_zones().get("HostedZones", []):
        zone_id = zone["Id"].split("/")[-1]
        tags = tag_map(r53.list_tags_for_resource(ResourceType="hostedzone", ResourceId=zone_id)
                       ["ResourceTagSet"].get("Tags"))
        # A zone made before its tags is known by its caller reference, its step's token.
        if tags.get(INSTALL) != install_id and (INSTALL in tags or zone.get("CallerReference")
                                                not in planned_tokens):
            continue
        names.learn(zone_id, tags)
        sets = r53.list_resource_record_sets(HostedZoneId=zone_id)["ResourceRecordSets"]
        zones.append({
            "name": zone["Name"],
            "tags": tags,
            "records": sorted([s["Name"], s["Type"], s.get("TTL"),
                               sorted(r["Value"] for r in s.get("ResourceRecords", []))]
                              for s in sets if s["Type"] not in ("NS", "SOA")),
        })
    out["hosted-zone"] = zones

    for kind, entries in out.items():
        if isinstance(entries, list):
            entries.sort(key=lambda e: json.dumps(names.value(e), sort_keys=True, default=str))
    described = names.value(json.loads(json.dumps(out, default=str)))
    # Listed in the order of their installation's own names, which differ: sorted again as read.
    for zone in described["hosted-zone"]:
        zone["records"].sort(key=json.dumps)
    for certificate in described["tls-certificate"]:
        certificate["validation"].sort(key=json.dumps)
    described["total"] = sum(len(v) for v in out.values() if isinstance(v, list))
    described["dlm-default-role"] = dlm_role
    if forget_dlm_role and dlm_role["attached"] is not None:
        for arn in dlm_role["attached"]:
            iam.detach_role_policy(RoleName=DLM_ROLE, PolicyArn=arn)
        iam.delete_role(RoleName=DLM_ROLE)
    return json.dumps(described, sort_keys=True)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
            asked = json.loads(self.rfile.read(length))
            status, body = 200, describe(asked["plan"], bool(asked.get("forget_dlm_role")))
        except Exception:  # the test shows what went wrong rather than a dropped connection
            status, body = 500, traceback.format_exc()
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def main():
    if sys.argv[1:2] == ["--serve"]:
        port = int(sys.argv[sys.argv.index("--port") + 1])
        http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
        return
    print(describe(sys.argv[1], "--forget-dlm-role" in sys.argv[2:]))


if __name__ == "__main__":
    main()
